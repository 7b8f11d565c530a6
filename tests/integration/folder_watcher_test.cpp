#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/os_error.hpp"
#include "fake_service.hpp"
#include "files/folder_watcher.hpp"
#include "files/watched_folders.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

constexpr auto kGenerous = std::chrono::seconds(20);

using Kind = FsNotification::Kind;

// Collects what the notifier reports, and lets a test wait for a path or a kind.
class Collector {
 public:
  FsEventSink sink() {
    return {[this](const FsNotification& n) {
              std::unique_lock lock(m_);
              hold_.wait(lock, [&] { return !held_; });
              if (n.kind != Kind::Created && n.kind != Kind::RenamedTo && n.kind != Kind::Written &&
                  n.kind != Kind::WriteClosed)
                rare_[n.kind].push_back(n);
              for (const auto& p : n.paths) ++counts_[{n.kind, p}];
              cv_.notify_all();
            },
            [this](const std::string& e) {
              std::lock_guard lock(m_);
              errors_.push_back(e);
            }};
  }
  bool wait_for(const std::string& path, Kind kind) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return counts_.count({kind, path}) > 0; });
  }
  // The n-th notification of a kind that names no new file (1 for the first), once it came.
  std::optional<FsNotification> wait_for_kind(Kind kind, std::size_t n = 1) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, kGenerous, [&] { return rare_[kind].size() >= n; })) return std::nullopt;
    return rare_[kind][n - 1];
  }
  std::size_t count(const std::string& path) {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto kind : {Kind::Created, Kind::RenamedTo, Kind::Written, Kind::WriteClosed, Kind::WatchLost,
                      Kind::WatchRestored, Kind::Other})
      if (auto it = counts_.find({kind, path}); it != counts_.end()) n += it->second;
    return n;
  }
  std::size_t count(const std::string& path, Kind kind) {
    std::lock_guard lock(m_);
    auto it = counts_.find({kind, path});
    return it == counts_.end() ? 0 : it->second;
  }
  // Holds the notifier's thread in its next notification until release(), so its queue fills.
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(m_);
    held_ = false;
    hold_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_, hold_;
  bool held_ = false;
  std::map<Kind, std::vector<FsNotification>> rare_;
  std::map<std::pair<Kind, std::string>, std::size_t> counts_;
  std::vector<std::string> errors_;
};

TEST(InotifyNotifier, ReportsCreationsRenamesAndWrites) {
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
  // Events arrive in order, so once the marker is seen the modification would have been too:
  // writes are told as writes, never as new files.
  EXPECT_EQ(c.count(existing, Kind::Created) + c.count(existing, Kind::RenamedTo), 0u);
  EXPECT_GE(c.count(existing, Kind::Written), 1u);
  EXPECT_EQ(c.count(existing, Kind::WriteClosed), 1u);
  EXPECT_EQ(c.count(created, Kind::WriteClosed), 1u);
}

TEST(InotifyNotifier, ADeletedRootIsAwaitedAtItsNearestParentAndArmedAgain) {
  TempDir dir;
  std::filesystem::create_directories(dir / "photos/2024/raw");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir / "photos/2024", true, error)) << error;
  std::filesystem::remove_all(dir / "photos");
  auto lost = c.wait_for_kind(Kind::WatchLost);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->paths, (std::vector<std::string>{dir / "photos/2024"}));
  EXPECT_LE(lost->since, WallClock::now());

  std::filesystem::create_directories(dir / "photos/2024/raw");
  auto restored = c.wait_for_kind(Kind::WatchRestored);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->paths, (std::vector<std::string>{dir / "photos/2024"}));
  EXPECT_EQ(restored->since, lost->since);
  // The parents it was awaited in report nothing; the root and its tree do again.
  auto beside = dir.write("photos/beside.txt", "x");
  auto deep = dir.write("photos/2024/raw/IMG_2.CR2", "x");
  EXPECT_TRUE(c.wait_for(deep, Kind::Created));
  EXPECT_EQ(c.count(beside), 0u);
}

TEST(InotifyNotifier, ARootRenamedAwayIsLostUntilItIsBack) {
  TempDir dir;
  std::filesystem::create_directory(dir / "w");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir / "w", true, error)) << error;
  std::filesystem::rename(dir / "w", dir / "away");
  ASSERT_TRUE(c.wait_for(dir / "w", Kind::WatchLost));
  auto while_away = dir.write("away/while-away.txt", "x");
  std::filesystem::rename(dir / "away", dir / "w");
  ASSERT_TRUE(c.wait_for(dir / "w", Kind::WatchRestored));
  auto after = dir.write("w/after.txt", "x");
  EXPECT_TRUE(c.wait_for(after, Kind::Created));
  // Made while the folder was elsewhere: not under a path it then had; the restore's scan finds it.
  EXPECT_EQ(c.count(dir / "w/while-away.txt"), 0u);
  EXPECT_EQ(c.count(while_away), 0u);
}

TEST(InotifyNotifier, AnOverflowedQueueIsReportedAndNewFoldersGetWatched) {
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200'000) GTEST_SKIP() << "the inotify queue is too long to fill here";
  TempDir dir;
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir.path(), true, error)) << error;
  auto before = WallClock::now();
  c.hold();
  dir.write("first", "x");
  // Each empty file is two events (created, closed): more than the queue holds.
  for (std::size_t i = 0; i < limit / 2 + 500; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::filesystem::create_directory(dir / "made-while-full");
  c.release();
  auto overflow = c.wait_for_kind(Kind::Overflow);
  ASSERT_TRUE(overflow);
  EXPECT_LE(overflow->since, before);
  auto inside = dir.write("made-while-full/a.txt", "x");
  EXPECT_TRUE(c.wait_for(inside, Kind::Created));
}

// A file system mounted over a watched folder, and taken away again.
TEST(InotifyNotifier, MountsOverAWatchedFolderAreFollowed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "card");
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error);
  ASSERT_TRUE(w->watch(dir / "card", true, error)) << error;
  if (::mount("none", (dir / "card").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << os_error_text(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir / "card"};
  ASSERT_TRUE(c.wait_for(dir / "card", Kind::WatchRestored));
  auto on_card = dir.write("card/DCIM/IMG_1.JPG", "x");
  EXPECT_TRUE(c.wait_for(dir / "card/DCIM", Kind::Created));
  ASSERT_EQ(::umount2((dir / "card").c_str(), 0), 0) << os_error_text(errno);
  // Unmounted: lost, and armed again at once on the folder underneath.
  ASSERT_TRUE(c.wait_for_kind(Kind::WatchRestored, 2));
  auto below = dir.write("card/under.txt", "x");
  EXPECT_TRUE(c.wait_for(below, Kind::Created));
  (void)on_card;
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

// The paths the watcher reported, in order, whether alone or together with others.
std::vector<std::string> reported_paths(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    if (e.name == kFilesDetectedEvent)
      for (const auto& f : e.payload["files"]) out.push_back(f["path"]);
    else
      out.push_back(e.payload["path"]);
  }
  return out;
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
    return reported_paths(h.app);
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
  // the empty file is still awaited: it may be filled later
  EXPECT_EQ(h.state.pending_files->get(), (std::set<std::string>{dir / "empty.txt"}));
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
  // One folder however it is spelt: the list keeps the spelling it was first given.
  for (const std::string& same : {dir.path() + "/", dir.path() + "/.", dir.path() + "//./"})
    EXPECT_EQ(watch(same, true).json(), "Already watching: " + same);
  auto file = dir.write("plain.txt", "x");
  EXPECT_EQ(watch(file, false).json(), "Now watching: " + file);  // a plain file may be watched too
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path(), file}));
  EXPECT_EQ(TempDir::read(list_file),
            R"([{"path":")" + dir.path() + R"(","recursive":true},{"path":")" + file + R"(","recursive":false}])");
  EXPECT_EQ(h.call("watch_folder", {{"req", {{"path", "x"}}}}).text,
            "invalid args `req` for command `watch_folder`: missing field `recursive`");

  EXPECT_EQ(h.call("unwatch_folder", {{"path", "/never"}}).json(), "Stopped watching: /never");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w != nullptr; }));
  EXPECT_EQ(h.call("unwatch_folder", {{"path", file}}).json(), "Stopped watching: " + file);
  EXPECT_EQ(h.call("unwatch_folder", {{"path", dir.path() + "/"}}).json(), "Stopped watching: " + dir.path() + "/");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
  EXPECT_EQ(TempDir::read(list_file), "[]");
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Stopped watching: /never"), std::string::npos);
  EXPECT_EQ(h.call("unwatch_folder").text,
            "invalid args `path` for command `unwatch_folder`: command unwatch_folder missing required key path");
}

TEST_F(LiveWatcher, DuplicatesFromTheFileAreMergedByTheRestore) {
  h.state.watched_folders.set({{dir.path(), true}, {dir.path() + "/", false}, {dir.path(), false}});
  restore_watched_folders(h.context());
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path()}));
  EXPECT_EQ(TempDir::read(home / ".plumtrax/watched_folders.json"),
            R"([{"path":")" + dir.path() + R"(","recursive":true}])");
  h.call("unwatch_folder", {{"path", dir.path()}});
  EXPECT_EQ(h.call("get_watched_folders").text, "[]");
  EXPECT_TRUE(h.state.watcher.with([](auto& w) { return w == nullptr; }));
}

// A notifier the test drives: it refuses what it is told to, and passes on what the test
// makes up as notifications.
struct Script {
  std::mutex m;
  std::string refuse;
  int watches = 0;
  FsEventSink sink;
  void notify(FsNotification n) { sink.on_change(n); }
};

class ScriptedNotifier : public FolderWatcher {
 public:
  explicit ScriptedNotifier(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  bool watch(const std::string& path, bool, std::string& error) override {
    std::lock_guard lock(script_->m);
    ++script_->watches;
    if (path == script_->refuse) {
      error = "refused by the notifier";
      return false;
    }
    return true;
  }
  void unwatch(const std::string&) override {}

 private:
  std::shared_ptr<Script> script_;
};

class NotifierFaults : public LiveWatcher {
 protected:
  void fail_creation() {
    h.hooks().fs_notifier_factory = [](FsEventSink, std::string& error) -> std::unique_ptr<FolderWatcher> {
      error = "too many instances";
      return nullptr;
    };
  }
  void refuse(const std::string& path) {
    script = std::make_shared<Script>();
    script->refuse = path;
    h.hooks().fs_notifier_factory = [s = script](FsEventSink sink, std::string&) -> std::unique_ptr<FolderWatcher> {
      s->sink = std::move(sink);
      return std::make_unique<ScriptedNotifier>(s);
    };
  }
  std::shared_ptr<Script> script;
  bool has_watcher() {
    return h.state.watcher.with([](auto& w) { return w != nullptr; });
  }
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

TEST_F(NotifierFaults, AnOverflowReportsTheFilesNewSinceTheLastEventOnceEach) {
  refuse("");  // a scripted notifier that takes every watch
  auto old_file = dir.write("old.txt", "x");
  ASSERT_TRUE(h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}}).ok);
  std::this_thread::sleep_for(kFileTimeSlack + std::chrono::milliseconds(100));  // so old.txt is older than any doubt
  auto since = WallClock::now();
  auto seen = dir.write("seen.txt", "x");
  script->notify({Kind::Created, {seen}});
  ASSERT_EQ(wait_for_events(1), (std::vector<std::string>{seen}));
  auto missed = dir.write("missed.txt", "x");
  auto deep = dir.write("sub/deeper/missed.pdf", "x");
  dir.write("sub/.hidden", "x");
  // opened by its writer, not yet written: empty when the scan finds it
  auto late = dir.write("late.txt", "");
  LogCapture log;
  script->notify({Kind::Overflow, {}, since});
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] notify error: the event queue overflowed; "
                            "scanning the watched folders again"),
            std::string::npos);
  auto events = wait_for_events(3);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{missed, seen, deep}));
  // Its write, which the lost notifications would have told, still gets it reported, once.
  EXPECT_EQ(h.state.pending_files->get(), (std::set<std::string>{late}));
  TempDir::write_to(late, "written after the scan");
  events = wait_for_events(4);
  EXPECT_EQ(events.back(), late);
  // Nothing else is on its way: no settle wait is running.
  EXPECT_TRUE(h.state.pending_files->get().empty());
  EXPECT_EQ(h.app.events().size(), 4u);
  (void)old_file;
}

TEST_F(NotifierFaults, WatchFolderArmsALostFolderAgainAndReportsWhatAppeared) {
  refuse("");
  auto watch = [&] { return h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}}); };
  auto is_lost = [&] { return h.state.watcher.with([&](auto& w) { return w && w->is_lost(dir.path()); }); };
  ASSERT_TRUE(watch().ok);
  EXPECT_FALSE(is_lost());
  LogCapture log;
  script->notify({Kind::WatchLost, {dir.path()}, WallClock::now()});
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] lost the watch on " + dir.path() +
                            ": it was deleted, moved or unmounted"),
            std::string::npos);
  EXPECT_TRUE(is_lost());
  auto meanwhile = dir.write("meanwhile.txt", "x");
  {
    std::lock_guard lock(script->m);
    script->refuse = dir.path();
  }
  EXPECT_EQ(watch().text, "Failed to watch path: refused by the notifier");
  EXPECT_TRUE(is_lost());
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path()}));
  {
    std::lock_guard lock(script->m);
    script->refuse.clear();
  }
  EXPECT_EQ(watch().json(), "Already watching: " + dir.path());
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Watching folder again: " + dir.path()), std::string::npos);
  EXPECT_FALSE(is_lost());
  EXPECT_EQ(wait_for_events(1), (std::vector<std::string>{meanwhile}));
  EXPECT_EQ(watch().json(), "Already watching: " + dir.path());  // armed: left alone
  std::lock_guard lock(script->m);
  EXPECT_EQ(script->watches, 3);
}

// The whole way a user sees it: the real notifier, the settle waits, the event, and the upload
// the page then makes of the reported path.
class WatchAndUpload : public ::testing::Test {
 protected:
  WatchAndUpload() {
    install_files_routes(svc);
    h.sign_in();
  }
  Harness::Answer watch(const std::string& path) {
    return h.call("watch_folder", {{"req", {{"path", path}, {"recursive", true}}}});
  }
  std::vector<std::string> events() const { return reported_paths(h.app); }
  template <class Condition>
  static bool eventually(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a condition, not deciding by time
    }
    return true;
  }
  static bool logged(LogCapture& log, const std::string& text) {
    return eventually([&] { return log.text().find(text) != std::string::npos; });
  }
  // Writes a marker in `folder` and waits until it is reported and no settle wait runs: what
  // was reported until then, markers left out, sorted.
  std::vector<std::string> reported_after_marker(const std::string& folder) {
    std::string marker = folder + "/zz-marker-" + std::to_string(++markers_);
    TempDir::write_to(marker, "m");
    bool done = eventually([&] {
      auto ev = events();
      return std::find(ev.begin(), ev.end(), marker) != ev.end() && h.state.pending_files->get().empty();
    });
    EXPECT_TRUE(done) << "the marker was never reported";
    std::vector<std::string> out;
    for (auto& p : events())
      if (p.find("/zz-marker-") == std::string::npos) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t uploaded_size(const std::string& path) {
    auto a = h.call("upload_to_loftbin", {{"paths", {path}}});
    EXPECT_TRUE(a.ok && a.json()["ok"].get<bool>()) << a.text;
    return svc.last().part_size;
  }

  FakeService svc;
  TempDir home, dir;
  Harness h{svc.base_url(), {{"HOME", home.path()}}};
  int markers_ = 0;
};

TEST_F(WatchAndUpload, AFileWrittenInPiecesIsReportedOnceAfterItsLastWriteAndSentWhole) {
  ASSERT_TRUE(watch(dir.path()).ok);
  constexpr std::size_t kPiece = 768 * 1024;
  const std::string path = dir / "recording.mp4";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string piece(kPiece, 'v');
  for (int i = 0; i < 4; ++i) {
    // A slow source: four pieces over three seconds, each pause longer than a settle wait.
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  EXPECT_TRUE(events().empty()) << "reported while still being written";
  ::close(fd);
  EXPECT_EQ(reported_after_marker(dir.path()), (std::vector<std::string>{path}));
  EXPECT_EQ(uploaded_size(path), 4 * kPiece);
  EXPECT_EQ(svc.last().part_filename, "recording.mp4");
}

TEST_F(WatchAndUpload, AFileSavedThroughATemporaryNameIsReportedOnceUnderItsOwnName) {
  ASSERT_TRUE(watch(dir.path()).ok);
  const std::string temp = dir / "Budget.xlsx.3f9c2a", final_name = dir / "Budget.xlsx";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string half(400'000, 'b');
  ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a slow save: longer than a settle wait
  ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  ::close(fd);
  std::filesystem::rename(temp, final_name);
  EXPECT_EQ(reported_after_marker(dir.path()), (std::vector<std::string>{final_name}));
  EXPECT_EQ(uploaded_size(final_name), 2 * half.size());
}

TEST_F(WatchAndUpload, AFolderDeletedAndMadeAgainIsWatchedAgain) {
  std::filesystem::create_directories(dir / "photos/2024");
  const std::string root = dir / "photos/2024";
  ASSERT_TRUE(watch(root).ok);
  LogCapture log;
  std::filesystem::remove_all(dir / "photos");
  ASSERT_TRUE(logged(log, "WARN  plumtrax_desktop] [folder-watcher] lost the watch on " + root +
                              ": it was deleted, moved or unmounted; it is watched again once it is back"));
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{root}));
  std::filesystem::create_directories(root);
  auto first = dir.write("photos/2024/IMG_1.jpg", "jpeg");  // perhaps before the folder's watch is back
  ASSERT_TRUE(logged(log, "INFO  plumtrax_desktop] [folder-watcher] watching " + root + " again"));
  auto later = dir.write("photos/2024/IMG_2.jpg", "jpeg");
  EXPECT_EQ(reported_after_marker(root), (std::vector<std::string>{first, later}));
  EXPECT_EQ(watch(root).json(), "Already watching: " + root);
  EXPECT_EQ(uploaded_size(first), 4u);
}

TEST_F(WatchAndUpload, AFolderRenamedAwayAndBackReportsWhatAppearedMeanwhile) {
  std::filesystem::create_directory(dir / "w");
  dir.write("w/before.txt", "x");
  std::this_thread::sleep_for(kFileTimeSlack + std::chrono::milliseconds(100));  // so before.txt is old news
  ASSERT_TRUE(watch(dir / "w").ok);
  LogCapture log;
  std::filesystem::rename(dir / "w", dir / "away");
  ASSERT_TRUE(logged(log, "lost the watch on " + dir / "w"));
  dir.write("away/while-away.txt", "x");
  std::filesystem::rename(dir / "away", dir / "w");
  ASSERT_TRUE(logged(log, "watching " + dir / "w" + " again"));
  auto after = dir.write("w/after.txt", "x");
  EXPECT_EQ(reported_after_marker(dir / "w"), (std::vector<std::string>{after, dir / "w/while-away.txt"}));
}

TEST_F(WatchAndUpload, TheApplicationsOwnFolderIsNeverReportedWithTheHomeFolderWatched) {
  ASSERT_TRUE(watch(home.path()).ok);  // writes ~/.plumtrax/watched_folders.json
  TempDir other;
  ASSERT_TRUE(watch(other.path()).ok);  // replaces it through a temporary file and a rename
  ASSERT_TRUE(h.call("unwatch_folder", {{"path", other.path()}}).ok);
  auto letter = home.write("Documents/letter.odt", "x");
  EXPECT_EQ(reported_after_marker(home.path()), (std::vector<std::string>{letter}));
  EXPECT_EQ(TempDir::read(home / ".plumtrax/watched_folders.json"),
            R"([{"path":")" + home.path() + R"(","recursive":true}])");
}

TEST_F(WatchAndUpload, TwoSavesUnderASecondApartLeaveTheLastVersionReported) {
  ASSERT_TRUE(watch(dir.path()).ok);
  const std::string doc = dir / "notes.txt";
  auto save = [&](const std::string& content) {  // as an editor saves: a new file renamed over
    TempDir::write_to(doc + ".tmp", content);
    std::filesystem::rename(doc + ".tmp", doc);
  };
  save("first");
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  const std::string second = "the second version";
  save(second);  // well within a second of the first being accepted
  EXPECT_EQ(reported_after_marker(dir.path()), (std::vector<std::string>{doc, doc}));
  EXPECT_EQ(uploaded_size(doc), second.size());
}

TEST_F(WatchAndUpload, NothingBelowAHiddenFolderIsReported) {
  ASSERT_TRUE(watch(dir.path()).ok);
  dir.write(".git/HEAD", "ref");
  dir.write(".git/objects/ab/cdef0123", "blob");
  dir.write("src/.cache/index", "x");
  auto kept = dir.write("src/main.c", "int main;");
  EXPECT_EQ(reported_after_marker(dir.path()), (std::vector<std::string>{kept}));
}

TEST_F(WatchAndUpload, AFolderMovedOrCopiedInHasItsFilesReportedOnceEach) {
  ASSERT_TRUE(watch(dir.path()).ok);
  TempDir outside;
  for (const char* album : {"moved", "copied"}) {
    outside.write(std::string(album) + "/a.jpg", "jpeg");
    outside.write(std::string(album) + "/sub/b.jpg", "jpeg");
    outside.write(std::string(album) + "/.thumbs", "x");
    outside.write(std::string(album) + "/c.jpg.part", "x");
    outside.write(std::string(album) + "/.cache/d.jpg", "x");
  }
  std::filesystem::rename(outside / "moved", dir / "moved");
  std::filesystem::copy(outside / "copied", dir / "copied", std::filesystem::copy_options::recursive);
  const std::vector<std::string> expected = {dir / "copied/a.jpg", dir / "copied/sub/b.jpg", dir / "moved/a.jpg",
                                             dir / "moved/sub/b.jpg"};
  EXPECT_EQ(reported_after_marker(dir.path()), expected);
  // Moved within the tree, its files are not new.
  std::filesystem::rename(dir / "moved", dir / "renamed");
  EXPECT_EQ(reported_after_marker(dir.path()), expected);
  EXPECT_EQ(uploaded_size(dir / "copied/sub/b.jpg"), 4u);
}

TEST_F(WatchAndUpload, ANameThatIsNotUtf8IsReportedAndSentByItsOwnBytes) {
  ASSERT_TRUE(watch(dir.path()).ok);
  TempDir::write_to(dir / "scan\xff\xfe.pdf", "%PDF-1.7");
  const std::string shown = dir.path() + "/scan\xEF\xBF\xBD\xEF\xBF\xBD.pdf";
  EXPECT_EQ(reported_after_marker(dir.path()), (std::vector<std::string>{shown}));
  EXPECT_EQ(uploaded_size(shown), 8u);
  EXPECT_EQ(svc.last().part_filename, "scan\xEF\xBF\xBD\xEF\xBF\xBD.pdf");
}

TEST_F(WatchAndUpload, AFileSettlingWhenItsFolderIsUnwatchedIsNotReported) {
  TempDir other;
  ASSERT_TRUE(watch(dir.path()).ok);
  ASSERT_TRUE(watch(other.path()).ok);
  // Created and still empty and open: it cannot settle before the unwatch, however slow the run.
  const std::string late = dir / "late.txt";
  int fd = ::open(late.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return h.state.pending_files->get().count(late) > 0; }));
  EXPECT_EQ(h.call("unwatch_folder", {{"path", dir.path()}}).json(), "Stopped watching: " + dir.path());
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(reported_after_marker(other.path()), (std::vector<std::string>{}));
}

// The system's inotify_add_watch, allowed a number of watches and then out of them.
std::atomic<int> g_watches_left{0};
int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
  if (g_watches_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

// Holds every watch until the test lets it go.
std::atomic<bool> g_watch_entered{false}, g_watch_released{false};
int held_add_watch(int fd, const char* path, std::uint32_t mask) {
  g_watch_entered = true;
  while (!g_watch_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ::inotify_add_watch(fd, path, mask);
}

TEST_F(LiveWatcher, RunningOutOfWatchesIsSaidWithTheLimitsName) {
  for (const char* sub : {"a", "b", "c", "d/e"}) std::filesystem::create_directories(dir / sub);
  TempDir empty;
  h.hooks().inotify_add_watch = limited_add_watch;
  g_watches_left = 3;  // the folder itself and two below it; whichever two, three are left out
  LogCapture log;
  auto a = h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}});
  const std::string limit = "the system's inotify watch limit (fs.inotify.max_user_watches) was reached";
  EXPECT_EQ(a.json(), "Now watching: " + dir.path() + ". 3 folders below it could not be watched: " + limit + ".");
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] " + dir.path() + ": 3 folders below it could not be watched"),
            std::string::npos);
  auto b = h.call("watch_folder", {{"req", {{"path", empty.path()}, {"recursive", true}}}});
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.text.find("Failed to watch path: " + limit), std::string::npos) << b.text;
  EXPECT_EQ(b.text.find("No space left on device"), std::string::npos) << b.text;
  EXPECT_EQ(h.call("get_watched_folders").json(), (Json{dir.path()}));
}

// With watches only for the root, every folder below it goes unwatched and is counted once:
// hidden folders and links to folders are not, and a tree moved in later adds its own.
TEST(InotifyNotifier, CountsTheFoldersLeftUnwatchedWhenWatchesRunOut) {
  TempDir dir, outside;
  for (const char* sub : {"a/b/c", "d", ".hidden/x"}) std::filesystem::create_directories(dir / sub);
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  for (const char* sub : {"new/x/y", "new/.h"}) std::filesystem::create_directories(outside / sub);
  Collector c;
  std::string error;
  auto w = create_fs_notifier(c.sink(), error, limited_add_watch);
  ASSERT_TRUE(w) << error;
  g_watches_left = 1;
  ASSERT_TRUE(w->watch(dir.path(), true, error)) << error;
  EXPECT_EQ(w->folders_left_unwatched(dir.path()), 4u);
  std::filesystem::rename(outside / "new", dir / "new");
  ASSERT_TRUE(c.wait_for(dir / "new", Kind::RenamedTo));
  EXPECT_EQ(w->folders_left_unwatched(dir.path()), 7u);
  g_watches_left = 1000;
  ASSERT_TRUE(w->watch(dir.path(), true, error)) << error;  // watched again, with watches to spare
  EXPECT_EQ(w->folders_left_unwatched(dir.path()), 0u);
}

TEST_F(LiveWatcher, WatchingALargeTreeHoldsUpNoOtherCall) {
  std::filesystem::create_directories(dir / "a/b");
  g_watch_entered = false;
  g_watch_released = false;
  h.hooks().inotify_add_watch = held_add_watch;
  // Each call from a thread of its own, as the page's would be, so a stuck one cannot hang the test.
  auto watching = std::async(std::launch::async, [&] {
    return h.call("watch_folder", {{"req", {{"path", dir.path()}, {"recursive", true}}}}, std::chrono::seconds(60));
  });
  for (auto until = std::chrono::steady_clock::now() + kGenerous;
       !g_watch_entered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a condition, not deciding by time
  ASSERT_TRUE(g_watch_entered);
  auto listing = std::async(std::launch::async, [&] { return h.call("get_watched_folders"); });
  auto info = std::async(std::launch::async, [&] { return h.call("get_app_info"); });
  const bool listed = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool informed = info.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool still_watching = watching.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  g_watch_released = true;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(informed);
  EXPECT_TRUE(still_watching);
  EXPECT_EQ(listing.get().text, "[]");
  EXPECT_TRUE(info.get().ok);
  EXPECT_EQ(watching.get().json(), "Now watching: " + dir.path());
}

// A link put into a watched folder is never followed, whatever it names: not reported, and not
// sent when its path is asked for, nor through a folder link below the watched folder.
TEST_F(WatchAndUpload, ALinkInAWatchedFolderIsNeitherReportedNorSent) {
  TempDir elsewhere;
  auto secret = elsewhere.write("id_rsa", "not a real key");
  ASSERT_TRUE(watch(dir.path()).ok);
  LogCapture log;
  std::filesystem::create_symlink(secret, dir / "scan-0042.pdf");
  std::filesystem::create_symlink(elsewhere.path(), dir / "album");
  EXPECT_EQ(reported_after_marker(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(
      logged(log, "INFO  plumtrax_desktop] [folder-watcher] not following the symbolic link " + dir / "scan-0042.pdf"));
  const std::size_t before = svc.request_count();
  auto a = h.call("upload_to_loftbin", {{"paths", {dir / "scan-0042.pdf", dir / "album/id_rsa"}}});
  ASSERT_TRUE(a.ok) << a.text;
  const std::string refused = "Not sent: a symbolic link in a watched folder is not followed";
  EXPECT_EQ(a.json()["failed"],
            Json::parse(R"([{"path":")" + dir / "scan-0042.pdf" + R"(","error":")" + refused + R"("},{"path":")" +
                        dir / "album/id_rsa" + R"(","error":")" + refused + R"("}])"));
  EXPECT_EQ(svc.request_count(), before);
  // the real file beside them still goes
  auto real = dir.write("real.txt", "mine");
  EXPECT_EQ(uploaded_size(real), 4u);
}

// `touch`, then the content written in place a moment later, as many editors save.
TEST_F(WatchAndUpload, AFileCreatedEmptyAndFilledLaterIsReportedOnceAndSentWhole) {
  ASSERT_TRUE(watch(dir.path()).ok);
  auto note = dir / "report.md";
  TempDir::write_to(note, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the gap an editor leaves
  {
    std::ofstream out(note, std::ios::in | std::ios::out);
    out << "# Quarterly report\n";
  }
  EXPECT_EQ(reported_after_marker(dir.path()), std::vector<std::string>{note});
  EXPECT_EQ(uploaded_size(note), 19u);
}

// The watcher looks at a settling file off the loop: a disk that stalls there holds up no
// service call, and the file is reported once the disk goes on.
TEST_F(WatchAndUpload, ASlowLookAtASettlingFileHoldsUpNoServiceCall) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  h.hooks().settle_look_hook = [entered, released] {
    *entered = true;
    while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(watch(dir.path()).ok);
  auto file = dir.write("scan.pdf", "x");
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  auto list = h.call("list_loftbin_files", Json::object(), std::chrono::seconds(10));
  *released = true;
  EXPECT_TRUE(list.ok) << list.text;
  EXPECT_TRUE(eventually([&] { return events() == std::vector<std::string>{file}; }));
}

// Two watches of big trees queued one behind the other take no thread an upload needs.
TEST_F(WatchAndUpload, AnUploadIsNotHeldUpByWatchesQueuedBehindEachOther) {
  std::filesystem::create_directories(dir / "one/a");
  std::filesystem::create_directories(dir / "two/b");
  auto file = dir.write("report.txt", "sent while the trees are walked");
  g_watch_entered = false;
  g_watch_released = false;
  h.hooks().inotify_add_watch = held_add_watch;
  auto first = std::async(std::launch::async, [&] { return watch(dir / "one"); });
  for (auto until = std::chrono::steady_clock::now() + kGenerous;
       !g_watch_entered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a condition, not deciding by time
  ASSERT_TRUE(g_watch_entered);
  auto second = std::async(std::launch::async, [&] { return watch(dir / "two"); });
  auto upload = std::async(std::launch::async, [&] { return h.call("upload_to_loftbin", {{"paths", {file}}}); });
  const bool sent = upload.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool still_watching = first.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  g_watch_released = true;
  EXPECT_TRUE(sent) << "the upload waited for the walks";
  EXPECT_TRUE(still_watching);
  EXPECT_TRUE(upload.get().json()["ok"].get<bool>());
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
}

}  // namespace
}  // namespace pt::test
