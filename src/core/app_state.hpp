// The one shared state of the running application. Each field has its own lock; a lock is
// held only to copy a value out or to replace it. `watched_folders` is always taken before
// `watcher`, and no other two are ever held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pt {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Runs f on the value under the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct WatchedFolder {
  std::string path;
  bool recursive = false;
  bool operator==(const WatchedFolder&) const = default;
};

// A live folder watcher (the files code provides the implementation).
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Watches `path`, everything below it when `recursive`. Fails with a text for the log.
  virtual bool watch(const std::string& path, bool recursive, std::string& error) = 0;
  virtual void unwatch(const std::string& path) = 0;
  // Whether the watch on `path` ended (the folder was deleted, moved or unmounted) and is
  // not yet armed again.
  virtual bool is_lost(const std::string& /*path*/) const { return false; }
  // How many folders below `path` its last watch left unwatched, for want of the system's
  // watches.
  virtual std::size_t folders_left_unwatched(const std::string& /*path*/) const { return 0; }
};

using PendingFiles = Guarded<std::set<std::string>>;

struct AppState {
  Guarded<std::vector<WatchedFolder>> watched_folders;
  Guarded<std::optional<std::string>> session_token;
  Guarded<std::optional<std::string>> session_email;
  Guarded<std::uint32_t> agent_unread;
  Guarded<std::unique_ptr<FolderWatcher>> watcher;
  // Shared with every watcher's handler and settle task, so it outlives any one watcher.
  std::shared_ptr<PendingFiles> pending_files = std::make_shared<PendingFiles>();
};

}  // namespace pt
