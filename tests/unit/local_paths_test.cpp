/*
 * Checks how local paths are resolved and opened. describe_local_path reports a path's resolved
 * real path, its kind (file, folder, other, missing, unreachable or relative) and whether a
 * symbolic link was crossed. to_json_text writes a batch of such reports for the page.
 * open_without_links opens a path only when it is absolute, canonically spelled and free of links,
 * and is_real_path accepts such a path. Each test works in a fresh tree under a temporary folder,
 * so results never depend on the machine's own files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/local_paths.hpp"
#include "support/temp_dir.hpp"

namespace pt {
namespace {

namespace fs = std::filesystem;

// A home folder with a key in a hidden folder, and ways to it that do not look like one.
class LocalPaths : public ::testing::Test {
 protected:
  // SetUp builds a home folder holding a photo, a subfolder and a hidden key. It adds links that
  // reach the key indirectly: cat.jpg by a relative target, keys by an absolute one. It also adds
  // a link to a folder, a self-loop, a dangling link and a FIFO for the "other" kind. root is
  // canonicalised so that expected real paths still compare equal when the temporary folder itself
  // sits behind a link.
  void SetUp() override {
    root = fs::canonical(dir.path()).string();
    home = root + "/home";
    pt::test::TempDir::write_to(home + "/Pictures/holiday.jpg", "sun");
    pt::test::TempDir::write_to(home + "/Pictures/sub/x.txt", "x");
    pt::test::TempDir::write_to(home + "/.ssh/id_rsa", "key");
    fs::create_symlink("../.ssh/id_rsa", home + "/Pictures/cat.jpg");
    fs::create_symlink(home + "/.ssh", home + "/keys");
    fs::create_symlink(home + "/Pictures/sub", home + "/deep");
    // The target "loop" is read relative to home, so the link names itself and can never be
    // resolved.
    fs::create_symlink("loop", home + "/loop");
    fs::create_symlink(home + "/nowhere", home + "/broken");
    ASSERT_EQ(::mkfifo((home + "/pipe").c_str(), 0600), 0);
  }
  pt::test::TempDir dir;
  std::string root, home;
};

TEST_F(LocalPaths, DescribesWhereEachPathLeads) {
  // 1800 "./" steps make the path 3600 bytes longer than it needs to be. It must still resolve to
  // the key, and it does not count as crossing a link, because "." and ".." are not links.
  std::string padded = home + "/Pictures/";
  for (int i = 0; i < 1800; ++i) padded += "./";
  padded += "../.ssh/id_rsa";
  struct Case {
    std::string path;
    std::optional<std::string> real;
    std::string kind;
    bool through_link;
  };
  const Case cases[] = {
      {home + "/Pictures/holiday.jpg", home + "/Pictures/holiday.jpg", "file", false},
      {home + "//Pictures/./holiday.jpg", home + "/Pictures/holiday.jpg", "file", false},
      {padded, home + "/.ssh/id_rsa", "file", false},
      {home + "/Pictures/cat.jpg", home + "/.ssh/id_rsa", "file", true},
      {home + "/keys/id_rsa", home + "/.ssh/id_rsa", "file", true},
      // ".." after a link leaves the link's target, as the system reads it, not the link's folder
      {home + "/deep/../holiday.jpg", home + "/Pictures/holiday.jpg", "file", true},
      {home + "/deep", home + "/Pictures/sub", "folder", true},
      {home, home, "folder", false},
      {"/", "/", "folder", false},
      {"/../..", "/", "folder", false},
      {home + "/pipe", home + "/pipe", "other", false},
      {home + "/Pictures/none.jpg", home + "/Pictures/none.jpg", "missing", false},
      // what does not resolve is shown as written, "." aside: its ".." cannot be resolved
      {home + "/nothere/./../.ssh/id_rsa", home + "/nothere/../.ssh/id_rsa", "missing", false},
      {home + "/Pictures/holiday.jpg/x", home + "/Pictures/holiday.jpg/x", "missing", false},
      {home + "/Pictures/holiday.jpg/..", home + "/Pictures/holiday.jpg/..", "missing", false},
      {home + "/broken", home + "/nowhere", "missing", true},
      {home + "/loop", home + "/loop", "unreachable", true},
      {".ssh/id_rsa", std::nullopt, "relative", false},
      {"~/.ssh/id_rsa", std::nullopt, "relative", false},
      {"", std::nullopt, "relative", false},
  };
  // Every report must echo the path exactly as given. Messages cut the path to 200 characters so
  // that the padded case does not flood the output.
  for (const auto& c : cases) {
    auto f = describe_local_path(c.path);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.real, c.real) << c.path.substr(0, 200);
    EXPECT_EQ(f.kind, c.kind) << c.path.substr(0, 200);
    EXPECT_EQ(f.through_link, c.through_link) << c.path.substr(0, 200);
  }
}

TEST_F(LocalPaths, AFolderThatCannotBeSearchedIsUnreachable) {
  // The superuser is not stopped by a missing search bit, so the folder would never become
  // unreachable.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(::chmod((home + "/.ssh").c_str(), 0), 0);
  // The mode is restored right after the call and before any check, so the fixture's tree is
  // searchable again when it is removed.
  auto f = describe_local_path(home + "/.ssh/id_rsa");
  ::chmod((home + "/.ssh").c_str(), 0700);
  EXPECT_EQ(f.kind, "unreachable");
  // An unreachable path keeps its real path as written, because nothing past the locked folder can
  // be resolved.
  EXPECT_EQ(f.real, home + "/.ssh/id_rsa");
}

TEST_F(LocalPaths, WritesTheAnswerForThePage) {
  // The home value is passed through verbatim. A relative path gets a null real path, and the flag
  // is written under the camel-case key throughLink.
  LocalPathsDescription d{"/home/me", {describe_local_path("rel"), describe_local_path(home)}};
  EXPECT_EQ(to_json_text(d),
            R"({"home":"/home/me","paths":[{"path":"rel","real":null,"kind":"relative","throughLink":false},)"
            R"({"path":")" +
                home + R"(","real":")" + home + R"(","kind":"folder","throughLink":false}]})");
}

TEST_F(LocalPaths, OpensARealPathButNoLinkOnTheWay) {
  // The canonical path to the key opens and reads its three bytes. buf is zero-filled so that
  // EXPECT_STREQ finds a terminator.
  int fd = open_without_links(home + "/.ssh/id_rsa", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "key");
  ::close(fd);

  struct Case {
    std::string path;
    std::vector<int> errnos;
  };
  // Either ELOOP or ENOTDIR is accepted when a link sits in the middle of the path. Any
  // non-canonical spelling ("..", ".", "//", a trailing slash), a relative path or an empty one
  // gives EINVAL. A missing file gives ENOENT.
  const Case refused[] = {
      {home + "/Pictures/cat.jpg", {ELOOP}},
      {home + "/keys/id_rsa", {ELOOP, ENOTDIR}},
      {home + "/Pictures/../.ssh/id_rsa", {EINVAL}},
      {home + "/./.ssh/id_rsa", {EINVAL}},
      {home + "//.ssh/id_rsa", {EINVAL}},
      {home + "/.ssh/id_rsa/", {EINVAL}},
      {".ssh/id_rsa", {EINVAL}},
      {"", {EINVAL}},
      {home + "/Pictures/none.jpg", {ENOENT}},
  };
  for (const auto& c : refused) {
    // errno is reset first so that a value left over from an earlier case cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(open_without_links(c.path, O_RDONLY), -1) << c.path;
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), errno), c.errnos.end()) << c.path << ": " << errno;
  }
  EXPECT_TRUE(is_real_path("/"));
  EXPECT_TRUE(is_real_path(home + "/.ssh/id_rsa"));
}

}  // namespace
}  // namespace pt
