// The folder watcher: file-system notifications in, at most one "folder-watcher-file-detected"
// event per new, settled, non-empty file out.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/runtime.hpp"

namespace pt {

inline constexpr const char* kFileDetectedEvent = "folder-watcher-file-detected";
inline constexpr std::chrono::milliseconds kSettleDelay{500};
inline constexpr std::chrono::seconds kDedupWindow{1};

// One notification of the platform's notifier. Paths are raw bytes as the system gave them.
struct FsNotification {
  enum class Kind { Created, RenamedTo, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;
};

// What a notifier calls, on its own thread, one notification at a time.
struct FsEventSink {
  std::function<void(const FsNotification&)> on_change;
  std::function<void(const std::string&)> on_error;
};

// The platform's notifier (inotify here; FSEvents would be another implementation of this
// one function). Fails with a description when it cannot be created.
std::unique_ptr<FolderWatcher> create_fs_notifier(FsEventSink sink, std::string& error);

// What build_fs_watcher creates its notifier with; tests put a scripted one in its place.
using FsNotifierFactory = std::function<std::unique_ptr<FolderWatcher>(FsEventSink, std::string&)>;
// Returns the previous factory; an empty one restores the platform's notifier.
FsNotifierFactory set_fs_notifier_factory(FsNotifierFactory factory);

// Name rules: hidden names and temporary or partial-download names are never reported.
bool is_skipped_file_name(std::string_view name);
// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(std::string_view raw);
// The event's payload: {"filename":…,"path":…}.
std::string file_detected_payload(std::string_view filename, std::string_view path_text);

// The handler behind a watcher: filters notifications, de-duplicates them per path, and
// starts a settle wait for each accepted file.
class NewFileDetector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Scheduler = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

  NewFileDetector(AppHandle& app, std::shared_ptr<PendingFiles> pending, Scheduler schedule,
                  Clock now = [] { return std::chrono::steady_clock::now(); });

  void on_change(const FsNotification& n);
  void on_error(const std::string& description);

 private:
  void consider(const std::string& raw_path);

  AppHandle& app_;
  std::shared_ptr<PendingFiles> pending_;
  Scheduler schedule_;
  Clock now_;
  std::mutex recent_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> recent_events_;
  // The same entries oldest first, so that expiring them costs nothing per notification
  // even in a burst of thousands of files.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> recent_order_;
};

// After the settle wait: emits the event when the file is still there and not empty. Always
// clears the path from `pending` first.
void settle_new_file(AppHandle& app, const std::string& raw_path, const std::string& text,
                     const std::string& filename, PendingFiles& pending);

// A new watcher that watches nothing yet; none with "Failed to create watcher: {}" in `error`.
std::unique_ptr<FolderWatcher> build_fs_watcher(AppHandle& app, Runtime& runtime,
                                                std::shared_ptr<PendingFiles> pending, std::string& error);

}  // namespace pt
