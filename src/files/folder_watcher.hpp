// The folder watcher: file-system notifications in, at most one "folder-watcher-file-detected"
// event per new, settled, non-empty file out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/runtime.hpp"

namespace pt {

inline constexpr const char* kFileDetectedEvent = "folder-watcher-file-detected";
// Files that settle together beyond the first few of a moment go to the page in one event,
// {"files":[{"filename":…,"path":…},…]}, so that a burst of thousands is a handful of events.
inline constexpr const char* kFilesDetectedEvent = "folder-watcher-files-detected";
inline constexpr std::chrono::milliseconds kReportWindow{100};
inline constexpr std::size_t kReportedAlonePerWindow = 16;
// The least a file must stand unchanged before it is reported, and the pause between looks.
inline constexpr std::chrono::milliseconds kSettleDelay{500};
inline constexpr std::chrono::seconds kDedupWindow{1};
// A file still changing after this long is reported anyway, with a warning; one still empty
// is not reported.
inline constexpr std::chrono::minutes kSettleLimit{10};
// An empty file is looked at each settle wait for this long, then at this pause.
inline constexpr std::chrono::seconds kEmptyQuickLooks{10};
inline constexpr std::chrono::seconds kEmptyLookPause{2};
// File times come from a coarse clock, and some file systems keep them coarser still: when
// looking for files new since a moment, times this much earlier still count.
inline constexpr std::chrono::seconds kFileTimeSlack{1};

using WallClock = std::chrono::system_clock;

// One notification of the platform's notifier. Paths are raw bytes as the system gave them.
struct FsNotification {
  enum class Kind {
    Created,        // a new entry of any sort
    RenamedTo,      // an entry renamed to the path
    Written,        // data written to the file
    WriteClosed,    // the file closed after it was open for writing
    Overflow,       // notifications were lost: every watched tree may hold files new since `since`
    WatchLost,      // the watched path (the one path) is no longer watched: deleted, moved or unmounted
    WatchRestored,  // the watched path is watched again; files new since `since` were never notified
    Other
  };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;
  WallClock::time_point since{};
};

// What a notifier calls, on its own thread, one notification at a time.
struct FsEventSink {
  std::function<void(const FsNotification&)> on_change;
  std::function<void(const std::string&)> on_error;
};

// The call that adds an inotify watch; tests put one in its place that runs out of watches.
using InotifyAddWatch = decltype(TestHooks::inotify_add_watch);

// The platform's notifier (inotify here; FSEvents would be another implementation of this
// one function), adding its watches with `add_watch` (null: the system's call). Fails with a
// description when it cannot be created.
std::unique_ptr<FolderWatcher> create_fs_notifier(FsEventSink sink, std::string& error,
                                                  InotifyAddWatch add_watch = nullptr);

// What running out of inotify watches is called wherever it is said.
inline constexpr const char* kWatchLimitText =
    "the system's inotify watch limit (fs.inotify.max_user_watches) was reached";

// Name rules: hidden names and temporary or partial-download names are never reported.
bool is_skipped_file_name(std::string_view name);
// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(std::string_view raw);
// The event's payload: {"filename":…,"path":…}.
std::string file_detected_payload(std::string_view filename, std::string_view path_text);

// What the settle waits compare: the same file, the same size, the same modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool same_file(const FileStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const FileStamp&) const = default;
};

class SettleBoard;
class RecentReports;

// The handler behind a watcher: filters notifications, de-duplicates them per path, and
// waits for each accepted file to stop changing before it is reported.
class NewFileDetector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Scheduler = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

  // Files in `data_folder` (the application's own) are never reported.
  NewFileDetector(
      AppHandle& app, std::shared_ptr<PendingFiles> pending, Scheduler schedule,
      Clock now = [] { return std::chrono::steady_clock::now(); }, std::string data_folder = {});
  ~NewFileDetector();
  NewFileDetector(const NewFileDetector&) = delete;
  NewFileDetector& operator=(const NewFileDetector&) = delete;

  void on_change(const FsNotification& n);
  void on_error(const std::string& description);

  // The watched trees, scanned again when notifications were missed.
  void watching(const std::string& path, bool recursive);
  // A tree about to be watched, kept as it is when already known; whether it was new.
  bool adding(const std::string& path, bool recursive);
  void unwatched(const std::string& path);
  bool is_lost(const std::string& path) const;
  // A lost path armed again (by its notifier, or by hand): reports what appeared while it was
  // lost. Nothing happens for a path that is not lost.
  void restored(const std::string& path);

 private:
  struct Root {
    bool recursive = false;
    bool lost = false;
    WallClock::time_point lost_since{};
    std::set<std::string> reported_before_loss;  // reported just before the loss; not again
  };

  void consider(const std::string& raw_path);
  // Below a watched tree (within reach of a non-recursive one), by no hidden folder on the way.
  bool within_watched(const std::string& raw_path) const;
  void overflowed(WallClock::time_point since);
  void lost(const std::string& path, WallClock::time_point since);
  // `dev`: the device of the entry itself (not of what a link names).
  bool in_data_folder(const std::string& raw_path, dev_t dev);
  // Reports the files below `root` new since `since`, except those already reported.
  void rescan(const std::string& root, bool recursive, WallClock::time_point since,
              const std::set<std::string>& reported);
  std::set<std::string> accepted_since(WallClock::time_point t, const std::string& under = {}) const;

  AppHandle& app_;
  std::shared_ptr<PendingFiles> pending_;
  std::string data_folder_;
  std::mutex data_folder_mutex_;
  std::optional<std::pair<dev_t, ino_t>> data_folder_id_;  // looked up until the folder exists
  std::shared_ptr<RecentReports> recent_;
  std::shared_ptr<SettleBoard> board_;
  mutable std::mutex recent_mutex_;
  // Raw paths accepted lately, by wall-clock time, so a scan after missed notifications does
  // not report them twice.
  std::deque<std::pair<WallClock::time_point, std::string>> accepted_;
  mutable std::mutex roots_mutex_;
  std::map<std::string, Root> roots_;
  bool rooted_ = false;  // a tree was named: files outside every tree are not reported
};

// A new watcher that watches nothing yet, its notifier made as the hooks say; none with
// "Failed to create watcher: {}" in `error`.
std::unique_ptr<FolderWatcher> build_fs_watcher(AppHandle& app, Runtime& runtime, std::shared_ptr<PendingFiles> pending,
                                                const TestHooks& hooks, std::string& error);

}  // namespace pt
