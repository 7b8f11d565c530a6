#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include <cctype>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/finder_action.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

extern "C" char** environ;

namespace pt::test {
namespace {

namespace fs = std::filesystem;

// The macOS build's bundle, whose functions run here as they do there.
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
  EXPECT_EQ(workflow_bundle_installed(h.hooks().environment).text, "false");
  LogCapture log;
  // No registration tool here: the install succeeds all the same.
  auto a = install_workflow_bundle(h.app, h.hooks().environment);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"("Quick Action installed successfully")");
  EXPECT_EQ(TempDir::read(installed() + "/Contents/Resources/nested/deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(installed() + "/Contents/Empty"));
  EXPECT_TRUE(fs::is_empty(installed() + "/Contents/Empty"));
  struct stat st {};
  ASSERT_EQ(::stat((installed() + "/Contents/document.wflow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Finder Quick Action installed to \"" + installed() + "\""),
            std::string::npos);
  EXPECT_EQ(workflow_bundle_installed(h.hooks().environment).text, "true");

  // A second install starts from a clean copy.
  TempDir::write_to(installed() + "/stale.txt", "old");
  ASSERT_EQ(install_workflow_bundle(h.app, h.hooks().environment).text, R"("Quick Action installed successfully")");
  EXPECT_FALSE(fs::exists(installed() + "/stale.txt"));

  EXPECT_EQ(uninstall_workflow_bundle(h.hooks().environment).text, R"("Quick Action uninstalled")");
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Finder Quick Action uninstalled"), std::string::npos);
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::is_directory(home / "Library/Services"));
  EXPECT_EQ(workflow_bundle_installed(h.hooks().environment).text, "false");
  auto again = uninstall_workflow_bundle(h.hooks().environment);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Quick Action was not installed");
}

TEST_F(FinderAction, InstallFailures) {
  h.app.resource_root.clear();
  EXPECT_EQ(install_workflow_bundle(h.app, h.hooks().environment).text, "Cannot resolve resource: no resource folder");
  h.app.resource_root = home / "nowhere";
  EXPECT_EQ(install_workflow_bundle(h.app, h.hooks().environment).text,
            "Quick Action workflow not found in app bundle");
  h.app.resource_root = resources.path();
  TempDir::write_to(home / "Library", "a file where the folder should be");
  auto a = install_workflow_bundle(h.app, h.hooks().environment);
  EXPECT_EQ(a.text.rfind("Cannot create Services directory: ", 0), 0u) << a.text;
  EXPECT_FALSE(fs::exists(installed()));
}

TEST(FinderActionWithoutHome, AllThreeRefuse) {
  Harness h("http://127.0.0.1:1");  // no HOME and no user database entry
  for (const char* c : {"install_finder_action", "uninstall_finder_action", "check_finder_action_installed"})
    EXPECT_EQ(h.call(c).text, "Cannot determine home directory") << c;
}

// ---- the Linux file managers' entries ------------------------------------------------------

// Runs a program in `cwd` with the environment of this process plus `vars`, and waits for it.
int run_program(const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::string>& vars = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& v : vars) env_text.push_back(v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of `key` in `group` of a key file, as written (its escapes not undone).
std::string key_of(const std::string& file, const std::string& group, const std::string& key) {
  std::istringstream in(TempDir::read(file));
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      current = line;
    else if (current == "[" + group + "]" && line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  }
  return {};
}

std::string unescape_key_value(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
  }
  return out;
}

std::string escape_key_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FileManagerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // This executable's stand-in records its arguments; its folder's name needs quoting in
    // every form an entry writes it in. (No "%": GLib's launcher, which runs the entries here,
    // looks for the program before it reads "%%" as "%".)
    program = apps / "Apps 'n' \"$HOME\" `x` back\\slash/record";
    TempDir::write_to(program, "#!/bin/sh\nfor a do printf '%s\\0' \"$a\"; done > " + single_quoted(out + ".part") +
                                   " && mv " + single_quoted(out + ".part") + " " + single_quoted(out) + "\n");
    ::chmod(program.c_str(), 0755);
    Environment e = fake_environment({{"HOME", home.path()}});
    e.executable = [p = program] { return std::optional<std::string>(p); };
    h.hooks().environment = std::move(e);
  }

  std::string nautilus() const { return home / ".local/share/nautilus/scripts/Send to LoftBin"; }
  std::string dolphin() const { return home / ".local/share/kio/servicemenus/plumtrax-send-to-loftbin.desktop"; }
  std::string nemo() const { return home / ".local/share/nemo/actions/plumtrax-send-to-loftbin.nemo_action"; }

  // The arguments the stand-in was started with, once it has written them.
  std::vector<std::string> recorded() {
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = fs::exists(out) ? TempDir::read(out) : "";
    fs::remove(out);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        args.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  // Runs an Exec value the way GLib's desktop-entry launcher does, %F filled with `files`.
  void launch_desktop_exec(const std::string& exec_as_written, const std::vector<std::string>& files) {
    std::string entry = scratch / "launch.desktop";
    TempDir::write_to(entry, "[Desktop Entry]\nType=Application\nName=launch\nExec=" + exec_as_written + "\n");
    std::vector<std::string> argv = {"/usr/bin/gio", "launch", entry};
    argv.insert(argv.end(), files.begin(), files.end());
    ASSERT_EQ(run_program(argv, scratch.path()), 0);
  }

  TempDir home, apps, scratch, selected;
  std::string out = scratch / "args";
  std::string program;
  Harness h{"http://127.0.0.1:1", {{"HOME", home.path()}}};
};

TEST_F(FileManagerActions, EachEntryRunAsItsFileManagerRunsItHandsOverExactlyTheSelectedFiles) {
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  LogCapture log;
  auto a = h.call("install_finder_action");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), "Quick Action installed successfully");
  EXPECT_EQ(h.call("check_finder_action_installed").text, "true");
  EXPECT_NE(log.text().find("Quick Action installed for the file managers: \"" + nautilus() + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(nautilus().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dolphin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // KDE reads only executable service menus
  ASSERT_EQ(::stat(nemo().c_str(), &st), 0);

  const std::vector<std::string> names = {
      "plain.txt",          "with space.txt",    "it's \"quoted\".txt",
      "new\nline.txt",      "-leading-dash.txt", "$(touch pwned) `x` %F %%.txt",
      "back\\slash;&|.txt", "報告.pdf",
  };
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(selected.write(n, n));
  std::vector<std::string> expected = {"--loftbin-upload"};
  expected.insert(expected.end(), paths.begin(), paths.end());

  // Nautilus: started in the folder shown, the selected names as arguments, their paths (one a
  // line) in the environment.
  std::string lines;
  for (const auto& p : paths) lines += p + "\n";
  std::vector<std::string> script = {nautilus()};
  script.insert(script.end(), names.begin(), names.end());
  ASSERT_EQ(run_program(script, selected.path(), {"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + lines}), 0);
  EXPECT_EQ(recorded(), expected) << "nautilus";
  // A file manager that gives the paths only: each line is one (no name holds a line break here).
  std::vector<std::string> one_line_paths = {paths[0], paths[1], paths[4]};
  ASSERT_EQ(run_program({nautilus()}, scratch.path(),
                        {"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + paths[0] + "\n" + paths[1] + "\n" + paths[4] + "\n"}),
            0);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--loftbin-upload", paths[0], paths[1], paths[4]})) << "paths only";

  // Dolphin: the action's Exec line, %F expanded by the desktop-entry rules.
  launch_desktop_exec(key_of(dolphin(), "Desktop Action sendToLoftBin", "Exec"), paths);
  EXPECT_EQ(recorded(), expected) << "dolphin";

  // Nemo: %F replaced by the quoted paths, then the line split into arguments as a shell would.
  std::string exec = unescape_key_value(key_of(nemo(), "Nemo Action", "Exec"));
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == 'F') {
      for (std::size_t k = 0; k < paths.size(); ++k) expanded += (k ? " " : "") + single_quoted(paths[k]);
      ++i;
    } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      expanded += '%';
      ++i;
    } else {
      expanded += exec[i];
    }
  }
  std::string literal;  // as an Exec line of its own: no field codes left to expand
  for (char c : expanded) literal += c == '%' ? std::string("%%") : std::string(1, c);
  launch_desktop_exec(escape_key_value(literal), {});
  EXPECT_EQ(recorded(), expected) << "nemo";

  EXPECT_FALSE(fs::exists(selected / "pwned"));
  EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

// Nautilus runs scripts through GLib, which expands the % codes inside the names it passes as
// arguments ("Report%202024.pdf" arrives as another file's name); the selected URIs carry each
// name exactly, a name that is not UTF-8 included, and are what the script sends.
TEST_F(FileManagerActions, TheNautilusScriptSendsTheSelectedUrisNotItsExpandedArguments) {
  ASSERT_TRUE(h.call("install_finder_action").ok);
  const std::vector<std::string> names = {"Report%202024.pdf", "pass%cwords.kdbx", "100% done.txt",
                                          "scan\xFF\xFE.pdf",  "new\nline%0A.txt", "報告 %E2.pdf"};
  std::vector<std::string> paths, garbled;
  std::string uris;
  for (const auto& n : names) {
    paths.push_back(selected.write(n, n));
    // as GLib's file URIs: every byte but the unreserved ones and "/" escaped
    std::string uri = "file://";
    for (unsigned char c : paths.back()) {
      if (std::isalnum(c) || std::strchr("-._~/", c)) {
        uri += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        uri += hex;
      }
    }
    uris += uri + "\n";
    garbled.push_back("garbled " + std::to_string(garbled.size()));
  }
  uris += "trash:///gone.txt\n";  // not a local file: left out
  std::vector<std::string> script = {nautilus()};
  script.insert(script.end(), garbled.begin(), garbled.end());
  ASSERT_EQ(run_program(script, selected.path(), {"NAUTILUS_SCRIPT_SELECTED_URIS=" + uris}), 0);
  std::vector<std::string> expected = {"--loftbin-upload"};
  expected.insert(expected.end(), paths.begin(), paths.end());
  EXPECT_EQ(recorded(), expected);
}

TEST_F(FileManagerActions, UninstallRemovesOnlyItsOwnFilesAndCheckWantsEveryEntryAsThisBuildWritesIt) {
  TempDir::write_to(home / ".local/share/nautilus/scripts/My own script", "#!/bin/sh\necho mine\n");
  ASSERT_TRUE(h.call("install_finder_action").ok);

  // An entry that runs another copy of the application, or is missing: not installed, and an
  // install puts it right.
  TempDir::write_to(nemo(), "# plumtrax-desktop quick action: Send to LoftBin\n[Nemo Action]\nExec=/old/place %F\n");
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  ASSERT_TRUE(h.call("install_finder_action").ok);
  EXPECT_EQ(h.call("check_finder_action_installed").text, "true");
  fs::remove(dolphin());
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");

  LogCapture log;
  auto a = h.call("uninstall_finder_action");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), "Quick Action uninstalled");
  EXPECT_NE(log.text().find("Quick Action uninstalled from the file managers"), std::string::npos);
  EXPECT_FALSE(fs::exists(nautilus()));
  EXPECT_FALSE(fs::exists(nemo()));
  EXPECT_EQ(TempDir::read(home / ".local/share/nautilus/scripts/My own script"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  EXPECT_EQ(h.call("uninstall_finder_action").text, "Quick Action was not installed");

  // A file of the user's own under one of the names is neither replaced nor removed.
  TempDir::write_to(nemo(), "[Nemo Action]\nName=Mine\n");
  auto refused = h.call("install_finder_action");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Cannot install Quick Action: " + nemo() + " is not one of its files");
  EXPECT_FALSE(fs::exists(nautilus()));
  EXPECT_EQ(h.call("uninstall_finder_action").text, "Quick Action was not installed");
  EXPECT_EQ(TempDir::read(nemo()), "[Nemo Action]\nName=Mine\n");
}

TEST_F(FileManagerActions, FollowsTheDataHomeAndSaysWhatFailed) {
  struct Case {
    std::string xdg_data_home;  // "" for unset
    std::string folder;         // where the entries go, below home
  };
  const Case cases[] = {{"", ".local/share"}, {home / "data", "data"}, {"relative/data", ".local/share"}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.path()}};
    if (!c.xdg_data_home.empty()) vars.emplace_back("XDG_DATA_HOME", c.xdg_data_home);
    Environment e = fake_environment(vars);
    e.executable = [p = program] { return std::optional<std::string>(p); };
    Environment before = std::exchange(h.hooks().environment, std::move(e));
    ASSERT_TRUE(h.call("install_finder_action").ok) << c.folder;
    EXPECT_TRUE(fs::exists(home / (c.folder + "/nautilus/scripts/Send to LoftBin"))) << c.folder;
    EXPECT_TRUE(fs::exists(home / (c.folder + "/nemo/actions/plumtrax-send-to-loftbin.nemo_action"))) << c.folder;
    ASSERT_TRUE(h.call("uninstall_finder_action").ok) << c.folder;
    h.hooks().environment = std::move(before);
  }

  // A file where a folder should be: the install says so and claims nothing.
  TempDir::write_to(home / "blocked/kio", "not a folder");
  Environment blocked = fake_environment({{"HOME", home.path()}, {"XDG_DATA_HOME", home / "blocked"}});
  blocked.executable = [p = program] { return std::optional<std::string>(p); };
  Environment unblocked = std::exchange(h.hooks().environment, std::move(blocked));
  auto a = h.call("install_finder_action");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("Cannot create folder " + home / "blocked/kio/servicemenus: ", 0), 0u) << a.text;
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  h.hooks().environment = std::move(unblocked);

  // No path for this executable: nothing is written that would run nothing.
  Environment e = fake_environment({{"HOME", home.path()}});
  Environment before = std::exchange(h.hooks().environment, std::move(e));
  EXPECT_EQ(h.call("install_finder_action").text, "Cannot determine the application's path");
  EXPECT_EQ(h.call("check_finder_action_installed").text, "false");
  h.hooks().environment = std::move(before);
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
