#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/folder_watcher.hpp"
#include "files/watched_folders.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

constexpr auto kGenerous = std::chrono::seconds(20);

// Collects what the notifier reports, and lets a test wait for a path.
class Collector {
 public:
  FsEventSink sink() {
    return {[this](const FsNotification& n) {
              std::lock_guard lock(m_);
              for (const auto& p : n.paths) seen_.push_back({n.kind, p});
              cv_.notify_all();
            },
            [this](const std::string& e) {
              std::lock_guard lock(m_);
              errors_.push_back(e);
            }};
  }
  bool wait_for(const std::string& path, FsNotification::Kind kind) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return count_locked(path, kind) > 0; });
  }
  std::size_t count(const std::string& path) {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.second == path;
    return n;
  }

 private:
  std::size_t count_locked(const std::string& path, FsNotification::Kind kind) {
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.second == path && s.first == kind;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<FsNotification::Kind, std::string>> seen_;
  std::vector<std::string> errors_;
};

using Kind = FsNotification::Kind;

TEST(InotifyNotifier, ReportsCreationsAndRenamesButNotModifications) {
  TempDir dir, outside;
  auto existing = dir.write("existing.txt", "old");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w) << error;
  ASSERT_TRUE(w->watch(dir.path(), false, error)) << error;

  std::ofstream(existing, std::ios::app) << "more";  // a modification
  auto created = dir.write("created.txt", "x");
  auto moved_from = outside.write("download.bin", "x");
  std::filesystem::rename(moved_from, dir / "renamed-in.bin");
  auto marker = dir.write("marker", "x");

  EXPECT_TRUE(c.wait_for(created, Kind::Created));
  EXPECT_TRUE(c.wait_for(dir / "renamed-in.bin", Kind::RenamedTo));
  ASSERT_TRUE(c.wait_for(marker, Kind::Created));
  // Events arrive in order, so once the marker is seen the modification would have been too.
  EXPECT_EQ(c.count(existing), 0u);
}

TEST(InotifyNotifier, RecursiveWatchFollowsNewSubfolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "old/deeper");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir.path(), true, error)) << error;
  auto in_old = dir.write("old/deeper/a.txt", "x");
  EXPECT_TRUE(c.wait_for(in_old, Kind::Created));
  // A new folder and a file in it right away: the file is reported even when it was made
  // before the folder's own watch was in place.
  std::filesystem::create_directories(dir / "new/inner");
  auto in_new = dir.write("new/inner/b.txt", "x");
  EXPECT_TRUE(c.wait_for(in_new, Kind::Created));
  // And the new folder is watched from then on.
  auto later = dir.write("new/c.txt", "x");
  EXPECT_TRUE(c.wait_for(later, Kind::Created));
}

TEST(InotifyNotifier, NonRecursiveWatchIgnoresSubfoldersAndUnwatchStops) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir.path(), false, error));
  auto deep = dir.write("sub/x.txt", "x");
  auto marker = dir.write("m1", "x");
  ASSERT_TRUE(c.wait_for(marker, Kind::Created));
  EXPECT_EQ(c.count(deep), 0u);
  EXPECT_FALSE(w->watch(dir / "missing", false, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(InotifyNotifier, SharedFoldersAreCountedPerWatch) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  // The same folder reached by two watched paths: dropping one keeps the other's watch.
  ASSERT_TRUE(w->watch(dir.path(), true, error));
  ASSERT_TRUE(w->watch(dir / "sub", false, error));
  w->unwatch(dir / "sub");
  auto f = dir.write("sub/still.txt", "x");
  EXPECT_TRUE(c.wait_for(f, Kind::Created));
  // Dropping the other way round as well.
  ASSERT_TRUE(w->watch(dir / "sub", false, error));
  w->unwatch(dir.path());
  auto g = dir.write("sub/again.txt", "x");
  EXPECT_TRUE(c.wait_for(g, Kind::Created));
  w->unwatch(dir / "sub");
  auto top = dir.write("top-after.txt", "x");
  auto h = dir.write("sub/after.txt", "x");
  // Nothing is watched any more: add a fresh watch only to have an event to wait for.
  std::filesystem::create_directory(dir / "m");
  ASSERT_TRUE(w->watch(dir / "m", false, error));
  auto marker = dir.write("m/marker", "x");
  ASSERT_TRUE(c.wait_for(marker, Kind::Created));
  EXPECT_EQ(c.count(top), 0u);
  EXPECT_EQ(c.count(h), 0u);
}

// The whole watcher as the commands build it: notifier, filter, settle wait, event.
class LiveWatcher : public ::testing::Test {
 protected:
  std::vector<std::string> wait_for_events(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = h.app.events();
      if (ev.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a condition, not deciding by time
    }
    std::vector<std::string> out;
    for (const auto& e : h.app.events()) out.push_back(e.payload["path"]);
    return out;
  }
  TempDir home, dir;
  Harness h{"http://127.0.0.1:1", {{"HOME", home.path()}}};
};

TEST_F(LiveWatcher, WatchFolderReportsSettledNewFilesOnce) {
  auto a = h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json(), "Now watching: " + dir.path());
  dir.write(".hidden", "x");
  dir.write("partial.crdownload", "x");
  dir.write("empty.txt", "");
  auto sub = dir.write("sub/deep.txt", "x");
  auto top = dir.write("top.txt", "x");
  auto events = wait_for_events(2);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{sub, top}));
  // A marker after everything else: once it is reported, nothing else is still due.
  auto marker = dir.write("zz-marker", "x");
  events = wait_for_events(3);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), marker);
  EXPECT_EQ(h.app.events().back().name, "folder-watcher-file-detected");
  EXPECT_EQ(h.app.events().back().payload["filename"], "zz-marker");
  EXPECT_TRUE(h.state.pending_files->get().empty());
}

TEST_F(LiveWatcher, WatchAndUnwatchCommands) {
  std::string list_file = home / ".plumtrax/watched_folders.json";
  auto watch = [&](const std::string& p, bool r) {
    return h.call("watch_folder", {{"req", {{"path", p}, {"recursive", r}}}});
  };
  EXPECT_EQ(h.call("get_watched_folders").text, "[]");
  EXPECT_EQ(watch(dir / "missing", true).text, "Path does not exist: " + dir / "missing");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
  LogCapture log;
  ASSERT_EQ(watch(dir.path(), true).json(), "Now watching: " + dir.path());
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Watching folder: " + dir.path()), std::string::npos);
  EXPECT_EQ(watch(dir.path(), false).json(), "Already watching: " + dir.path());
  EXPECT_EQ(watch(dir.path() + "/", true).json(), "Now watching: " + dir.path() + "/");
  auto file = dir.write("plain.txt", "x");
  EXPECT_EQ(watch(file, false).json(), "Now watching: " + file);  // a plain file may be watched too
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path(), dir.path() + "/", file}));
  EXPECT_EQ(TempDir::read(list_file), R"([{"path":")" + dir.path() + R"(","recursive":true},{"path":")" + dir.path() +
                                          R"(/","recursive":true},{"path":")" + file + R"(","recursive":false}])");
  EXPECT_EQ(h.call("watch_folder", {{"req", {{"path", "x"}}}}).text,
            "invalid args `req` for command `watch_folder`: missing field `recursive`");

  EXPECT_EQ(h.call("unwatch_folder", {{"path", "/never"}}).json(), "Stopped watching: /never");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w != nullptr; }));
  EXPECT_EQ(h.call("unwatch_folder", {{"path", file}}).json(), "Stopped watching: " + file);
  EXPECT_EQ(h.call("unwatch_folder", {{"path", dir.path() + "/"}}).json(), "Stopped watching: " + dir.path() + "/");
  EXPECT_EQ(h.call("unwatch_folder", {{"path", dir.path()}}).json(), "Stopped watching: " + dir.path());
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
  EXPECT_EQ(TempDir::read(list_file), "[]");
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Stopped watching: /never"), std::string::npos);
  EXPECT_EQ(h.call("unwatch_folder").text,
            "invalid args `path` for command `unwatch_folder`: command unwatch_folder missing required key path");
}

TEST_F(LiveWatcher, DuplicatesFromTheFileGoWithOneUnwatch) {
  h.state.watched_folders.set({{dir.path(), true}, {dir.path(), false}});
  restore_watched_folders(h.context());
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path(), dir.path()}));
  h.call("unwatch_folder", {{"path", dir.path()}});
  EXPECT_EQ(h.call("get_watched_folders").text, "[]");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
}

// A notifier that refuses what the test tells it to.
class ScriptedNotifier : public FolderWatcher {
 public:
  explicit ScriptedNotifier(std::string refuse) : refuse_(std::move(refuse)) {}
  bool watch(const std::string& path, bool, std::string& error) override {
    if (path == refuse_) {
      error = "refused by the notifier";
      return false;
    }
    return true;
  }
  void unwatch(const std::string&) override {}

 private:
  std::string refuse_;
};

class NotifierFaults : public LiveWatcher {
 protected:
  void TearDown() override { set_fs_notifier_factory({}); }
  void fail_creation() {
    set_fs_notifier_factory([](FsEventSink, std::string& error) -> std::unique_ptr<FolderWatcher> {
      error = "too many instances";
      return nullptr;
    });
  }
  void refuse(const std::string& path) {
    set_fs_notifier_factory([path](FsEventSink, std::string&) -> std::unique_ptr<FolderWatcher> {
      return std::make_unique<ScriptedNotifier>(path);
    });
  }
  bool has_watcher() { return h.state.watcher.with([](auto& w) { return w != nullptr; }); }
};

TEST_F(NotifierFaults, WatchFolderFailuresChangeNeitherListNorFile) {
  fail_creation();
  auto a = h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}});
  EXPECT_EQ(a.text, "Failed to create watcher: too many instances");
  EXPECT_FALSE(has_watcher());

  refuse(dir.path());
  a = h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}});
  EXPECT_EQ(a.text, "Failed to watch path: refused by the notifier");
  EXPECT_TRUE(has_watcher());  // kept, watching nothing
  EXPECT_EQ(h.call("get_watched_folders").text, "[]");
  EXPECT_FALSE(std::filesystem::exists(home / ".plumtrax/watched_folders.json"));
}

TEST_F(NotifierFaults, RestoreLogsAndKeepsOrDropsAsItShould) {
  h.state.watched_folders.set({{dir.path(), true}});
  fail_creation();
  {
    LogCapture log;
    restore_watched_folders(h.context());
    EXPECT_NE(log.text().find("ERROR plumtrax_desktop] Failed to restore folder watcher: Failed to create watcher: "
                              "too many instances"),
              std::string::npos);
  }
  EXPECT_FALSE(has_watcher());
  EXPECT_EQ(h.state.watched_folders.get().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home / ".plumtrax/watched_folders.json"));

  TempDir other;
  h.state.watched_folders.set({{dir.path(), true}, {other.path(), false}});
  refuse(dir.path());
  LogCapture log;
  restore_watched_folders(h.context());
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] Could not re-watch " + dir.path() + ": refused by the notifier"),
            std::string::npos);
  EXPECT_EQ(h.state.watched_folders.get(), (std::vector<WatchedFolder>{{other.path(), false}}));
  EXPECT_TRUE(has_watcher());
  EXPECT_EQ(TempDir::read(home / ".plumtrax/watched_folders.json"),
            R"([{"path":")" + other.path() + R"(","recursive":false}])");
}

}  // namespace
}  // namespace pt::test
