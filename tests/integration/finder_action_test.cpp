#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "files/finder_action.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

namespace fs = std::filesystem;

class FinderAction : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = resources / "resources/macos/SendToLoftBin.workflow";
    resources.write("resources/macos/SendToLoftBin.workflow/Contents/Info.plist", "<plist/>");
    resources.write("resources/macos/SendToLoftBin.workflow/Contents/document.wflow", "<wflow/>");
    resources.write("resources/macos/SendToLoftBin.workflow/Contents/Resources/nested/deep.txt", "deep");
    fs::create_directories(bundle + "/Contents/Empty");
    ::chmod((bundle + "/Contents/document.wflow").c_str(), 0640);
    h.app.resource_root = resources.path();
  }
  std::string installed() const { return home / "Library/Services/Send to LoftBin.workflow"; }

  TempDir home, resources;
  std::string bundle;
  Harness h{"http://127.0.0.1:1", {{"HOME", home.path()}}};
};

TEST_F(FinderAction, InstallCopiesTheWholeBundleTwiceOverAndUninstallRemovesIt) {
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  LogCapture log;
  // No registration tool here: the install succeeds all the same.
  auto a = h.call("install_finder_action");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), "Quick Action installed successfully");
  EXPECT_EQ(TempDir::read(installed() + "/Contents/Resources/nested/deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(installed() + "/Contents/Empty"));
  EXPECT_TRUE(fs::is_empty(installed() + "/Contents/Empty"));
  struct stat st {};
  ASSERT_EQ(::stat((installed() + "/Contents/document.wflow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Finder Quick Action installed to \"" + installed() + "\""),
            std::string::npos);
  EXPECT_EQ(h.call("check_finder_action_installed").text, "true");

  // A second install starts from a clean copy.
  TempDir::write_to(installed() + "/stale.txt", "old");
  ASSERT_EQ(h.call("install_finder_action").json(), "Quick Action installed successfully");
  EXPECT_FALSE(fs::exists(installed() + "/stale.txt"));

  EXPECT_EQ(h.call("uninstall_finder_action").json(), "Quick Action uninstalled");
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Finder Quick Action uninstalled"), std::string::npos);
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::is_directory(home / "Library/Services"));
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  auto again = h.call("uninstall_finder_action");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Quick Action was not installed");
}

TEST_F(FinderAction, InstallFailures) {
  h.app.resource_root.clear();
  EXPECT_EQ(h.call("install_finder_action").text, "Cannot resolve resource: no resource folder");
  h.app.resource_root = home / "nowhere";
  EXPECT_EQ(h.call("install_finder_action").text, "Quick Action workflow not found in app bundle");
  h.app.resource_root = resources.path();
  TempDir::write_to(home / "Library", "a file where the folder should be");
  auto a = h.call("install_finder_action");
  EXPECT_EQ(a.text.rfind("Cannot create Services directory: ", 0), 0u) << a.text;
  EXPECT_FALSE(fs::exists(installed()));
}

TEST(FinderActionWithoutHome, AllThreeRefuse) {
  Harness h("http://127.0.0.1:1");  // no HOME and no user database entry
  for (const char* c : {"install_finder_action", "uninstall_finder_action", "check_finder_action_installed"})
    EXPECT_EQ(h.call(c).text, "Cannot determine home directory") << c;
}

TEST(CopyDirRecursive, FollowsFileLinksAndReportsTheFirstError) {
  TempDir src, dst;
  src.write("a/b.txt", "b");
  fs::create_symlink(src / "a/b.txt", src / "link.txt");
  std::string error;
  ASSERT_TRUE(copy_dir_recursive(src.path(), dst / "copy", error)) << error;
  EXPECT_FALSE(fs::is_symlink(dst / "copy/link.txt"));
  EXPECT_EQ(TempDir::read(dst / "copy/link.txt"), "b");
  EXPECT_FALSE(copy_dir_recursive(src / "missing", dst / "x", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(WorkflowBundle, IsAQuickActionThatPassesTheFilesOn) {
  // The bundle in the source tree: a Services workflow for the Finder whose script hands the
  // selected files to the application after "--loftbin-upload".
  fs::path root = fs::path(PT_SOURCE_DIR) / "resources/macos/SendToLoftBin.workflow";
  auto info = TempDir::read((root / "Contents/Info.plist").string());
  auto doc = TempDir::read((root / "Contents/document.wflow").string());
  EXPECT_NE(info.find("<string>runWorkflowAsService</string>"), std::string::npos);
  EXPECT_NE(info.find("<string>Send to LoftBin</string>"), std::string::npos);
  EXPECT_NE(doc.find("com.apple.Automator.servicesMenu"), std::string::npos);
  EXPECT_NE(doc.find("--loftbin-upload \"$@\""), std::string::npos);
  EXPECT_NE(doc.find("<key>inputMethod</key>\n\t\t\t\t\t<integer>1</integer>"), std::string::npos);  // as arguments
}

}  // namespace
}  // namespace pt::test
