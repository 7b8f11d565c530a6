/*
 * Checks how the watched-folder list is saved to a JSON file under HOME, loaded back and restored
 * at startup. The fixture points the fake environment's HOME at a fresh temporary folder, so each
 * test starts with no file, and save_watched_folders and load_watched_folders read and write the
 * file at watched_folders_persist_path. When load cannot use a file, it moves the file aside under
 * an ".unreadable-" name and logs a warning. restore_watched_folders works on harness state: it
 * drops folders that no longer exist and builds a watcher when any folder is left. The tests
 * expect the file to be rewritten after a folder is dropped, and not written when every folder is
 * kept.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/watched_folders.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

// Hooks whose environment has HOME set to a fresh folder, for the length of a test.
class WatchedFolderFile : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so home.path() already names the temporary folder when
  // the environment is made from it.
  void SetUp() override { hooks.environment = fake_environment({{"HOME", home.path()}}); }
  // The path where the tests expect the list to be stored. PathIsUnderDotPlumtraxInHome checks
  // that the code under test agrees with it.
  std::string file() const { return home / ".plumtrax/watched_folders.json"; }
  const Environment& environment() const { return hooks.environment; }

  // Declared before hooks, so it is constructed first and destroyed last.
  TempDir home;
  TestHooks hooks;
};

TEST_F(WatchedFolderFile, PathIsUnderDotPlumtraxInHome) {
  EXPECT_EQ(watched_folders_persist_path(environment()), home.path() + "/.plumtrax/watched_folders.json");
  // With HOME unset there is no path to store to, so the save that follows has to return without
  // writing or throwing.
  hooks.environment = fake_environment({});
  EXPECT_EQ(watched_folders_persist_path(environment()), std::nullopt);
  save_watched_folders(environment(), {{"/x", true}});  // no home: nothing written, nothing thrown
}

TEST_F(WatchedFolderFile, SaveWritesCompactArrayAndLoadReadsItBack) {
  // The non-ASCII character, the space and the embedded quote check that save escapes only the
  // quote, and that load gives back an equal list.
  std::vector<WatchedFolder> list = {{"/a/ä b", true}, {"rel\"q", false}};
  save_watched_folders(environment(), list);
  EXPECT_EQ(TempDir::read(file()), R"([{"path":"/a/ä b","recursive":true},{"path":"rel\"q","recursive":false}])");
  EXPECT_EQ(load_watched_folders(environment()), list);
  // An empty list still writes a file, holding just [].
  save_watched_folders(environment(), {});
  EXPECT_EQ(TempDir::read(file()), "[]");
  // Replaced, not left beside: no temporary file stays in the folder.
  std::size_t entries = 0;
  // Counting directory entries shows that the save left no temporary file behind; only the list
  // file remains.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home / ".plumtrax")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(WatchedFolderFile, SaveFailureIsLoggedAndLeavesNoTemporaryFile) {
  // A folder where the file belongs cannot be replaced by a file, not even by root.
  std::filesystem::create_directories(file());
  LogCapture log;
  save_watched_folders(environment(), {{"/b", true}});
  // Only the prefix is matched, because the text after the colon is the system's own error
  // message.
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] Failed to persist watched folders: "), std::string::npos);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home / ".plumtrax")) ++entries;
  // The one entry is the directory standing where the file belongs. The failed save added nothing
  // of its own.
  EXPECT_EQ(entries, 1u);
}

TEST_F(WatchedFolderFile, LoadGivesEmptyListForEveryBadFile) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t expected;
  };
  // Accepted: whitespace around the list, the [path, recursive] array form and a single unknown
  // member. Rejected whole: empty text, a top-level object, trailing text, a missing or mistyped
  // member, any repeated key (even an unknown one), invalid UTF-8, a leading byte-order mark and
  // bytes after a NUL.
  const Case cases[] = {
      {"good, with white space around", " \t\r\n[{\"path\":\"/a\",\"recursive\":true}]\n ", 1},
      {"array form of an element", R"([["/a",false]])", 1},
      {"extra member ignored", R"([{"path":"/a","recursive":true,"x":1}])", 1},
      {"empty file", "", 0},
      {"object at top", R"({"path":"/a","recursive":true})", 0},
      {"trailing text", R"([{"path":"/a","recursive":true}]x)", 0},
      {"missing recursive", R"([{"path":"/a"}])", 0},
      {"wrong type", R"([{"path":"/a","recursive":"yes"}])", 0},
      {"repeated key", R"([{"path":"/a","path":"/b","recursive":true}])", 0},
      {"malformed", "[{", 0},
      {"not UTF-8", "[{\"path\":\"/\xff\",\"recursive\":true}]", 0},
      {"byte-order mark", "\xEF\xBB\xBF[{\"path\":\"/a\",\"recursive\":true}]", 0},
      {"NUL and more after the list", std::string(R"([{"path":"/a","recursive":true}])") + '\0' + "[]", 0},
      {"repeated unknown key", R"([{"path":"/a","recursive":true,"x":1,"x":1}])", 0},
  };
  for (const auto& c : cases) {
    home.write(".plumtrax/watched_folders.json", c.text);
    LogCapture log;
    EXPECT_EQ(load_watched_folders(environment()).size(), c.expected) << c.what;
    // An accepted file must load without writing any log line.
    if (c.expected) {
      EXPECT_EQ(log.text(), "") << c.what;
      continue;
    }
    // Never lost: kept beside, under a name the warning gives, before anything is saved over it.
    std::vector<std::string> kept;
    for (auto& e : std::filesystem::directory_iterator(home / ".plumtrax")) kept.push_back(e.path().string());
    // Exactly one entry means the bad file was moved to the kept name, not copied, so the original
    // path is free for the next save.
    ASSERT_EQ(kept.size(), 1u) << c.what;
    // rfind with position 0 only matches at the start, so this checks that the kept name begins
    // with the file path plus ".unreadable-". The rest of the name is not fixed.
    EXPECT_EQ(kept[0].rfind(file() + ".unreadable-", 0), 0u) << kept[0];
    // The kept copy holds the rejected text byte for byte.
    EXPECT_EQ(TempDir::read(kept[0]), c.text) << c.what;
    EXPECT_NE(log.text().find("WARN  plumtrax_desktop] The watched folders file could not be read; it was kept as " +
                              kept[0] + " and the list starts empty"),
              std::string::npos)
        << c.what << ": " << log.text();
    // Removing the kept copy lets the next case find exactly one entry again.
    std::filesystem::remove(kept[0]);
  }
  std::filesystem::remove(file());
  // With no file at all, load also returns an empty list.
  EXPECT_TRUE(load_watched_folders(environment()).empty());
}

TEST_F(WatchedFolderFile, AnUnreadableFileIsKeptAndTheNextSaveWritesBesideIt) {
  home.write(".plumtrax/watched_folders.json", R"([{"path":"/a","recursive":tru)");
  ::chmod(file().c_str(), 0);  // unreadable to all but root; the malformed text covers root
  // Whether the open fails (non-root) or the parse fails (root), the result is an empty list.
  EXPECT_TRUE(load_watched_folders(environment()).empty());
  save_watched_folders(environment(), {{"/b", true}});
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(home / ".plumtrax")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The save writes a fresh file and leaves the kept copy alone. Sorting puts the plain name
  // before the longer kept name.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "watched_folders.json");
  EXPECT_EQ(names[1].rfind("watched_folders.json.unreadable-", 0), 0u) << names[1];
  EXPECT_EQ(TempDir::read(file()), R"([{"path":"/b","recursive":true}])");
}

TEST(RestoreWatchedFolders, KeepsExistingFoldersDropsVanishedOnesAndRewritesFile) {
  TempDir home, a, b;
  Harness h("http://127.0.0.1:1", {{"HOME", home.path()}});
  // The path lies inside a real temporary folder but is never created, so restore treats it as
  // vanished.
  std::string gone = b / "gone";
  h.state.watched_folders.set({{a.path(), true}, {gone, false}});
  LogCapture log;
  restore_watched_folders(h.context());
  auto text = log.text();
  EXPECT_NE(text.find("WARN  plumtrax_desktop] Persisted watch path no longer exists, skipping: " + gone),
            std::string::npos);
  EXPECT_NE(text.find("INFO  plumtrax_desktop] Restored watcher for: " + a.path()), std::string::npos);
  // Only the existing folder remains in state.
  EXPECT_EQ(h.state.watched_folders.get(), (std::vector<WatchedFolder>{{a.path(), true}}));
  // with() runs the lambda on the guarded watcher pointer. A non-null pointer means restore built
  // a watcher.
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w != nullptr; }));
  // The rewritten file holds only the folder that was kept.
  EXPECT_EQ(TempDir::read(home / ".plumtrax/watched_folders.json"),
            R"([{"path":")" + a.path() + R"(","recursive":true}])");
}

TEST(RestoreWatchedFolders, PathsCannotForgeLogLines) {
  TempDir home, a;
  Harness h("http://127.0.0.1:1", {{"HOME", home.path()}});
  // The path holds a line break followed by text in the log's own layout. Written raw, it would
  // read as a second, separate restore entry.
  const std::string gone = a / "gone\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] Restored watcher for: /etc";
  // Created on disk so it is kept, which puts its control characters into the "Restored watcher"
  // line.
  const std::string odd = a / "odd\x1b[2J\xC2\x85";
  std::filesystem::create_directory(odd);
  h.state.watched_folders.set({{gone, false}, {odd, true}});
  LogCapture log;
  restore_watched_folders(h.context());
  const std::string text = log.text();
  // The line break must appear as a backslash followed by n, so the forged text stays on the
  // skipping line.
  EXPECT_NE(text.find("skipping: " + a.path() +
                      "/gone\\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] Restored watcher for: /etc\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Restored watcher for: " + a.path() + "/odd\\u{1b}[2J\\u{85}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[1999"), std::string::npos);
  // No raw control byte reaches the log at all.
  EXPECT_EQ(text.find_first_of("\x1b\x85"), std::string::npos);
}

TEST(RestoreWatchedFolders, EmptyListBuildsNoWatcherAndAllKeptWritesNothing) {
  TempDir home, a;
  Harness h("http://127.0.0.1:1", {{"HOME", home.path()}});
  // The list starts empty, so no watcher is built.
  restore_watched_folders(h.context());
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
  h.state.watched_folders.set({{a.path(), false}});
  restore_watched_folders(h.context());
  // One kept folder is enough to build a watcher.
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w != nullptr; }));
  // Neither call writes the file: the first list was empty and the second lost no folder.
  EXPECT_FALSE(std::filesystem::exists(home / ".plumtrax/watched_folders.json"));
}

}  // namespace
}  // namespace pt::test
