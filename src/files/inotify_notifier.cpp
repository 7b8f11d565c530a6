// The Linux notifier: one inotify instance and one reader thread per watcher.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/os_error.hpp"
#include "files/folder_watcher.hpp"
#include "files/path_util.hpp"

namespace pt {
namespace {

// Every watch takes the same mask: one inode can be a watched folder and the place where a
// lost folder is awaited at once, and a second inotify_add_watch replaces the first's mask.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kSelfEnded = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::string os_error(int err, const std::string& path) {
  // inotify says ENOSPC when the user's watches are used up, not when a disk is full.
  std::string what = err == ENOSPC ? os_error_text(err, kWatchLimitText) : os_error_text(err);
  return what + " about [\"" + path + "\"]";
}

std::string parent_of(const std::string& path) {
  std::string p = without_trailing_slashes(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return without_trailing_slashes(p.substr(0, slash));
}

// The entry just below `dir` on the way to `path` (which lies below it).
std::string step_toward(const std::string& dir, const std::string& path) {
  std::size_t start = dir == "." ? 0 : dir == "/" ? 1 : dir.size() + 1;
  auto end = path.find('/', start);
  return path.substr(0, end);
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

bool is_dir(const std::string& path, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(FsEventSink sink, int fd, int wake, InotifyAddWatch add_watch)
      : sink_(std::move(sink)), fd_(fd), wake_(wake), add_watch_(add_watch ? add_watch : ::inotify_add_watch) {
    // The mount table wakes poll() when it changes: a folder mounted again hides the one watched.
    mounts_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    drained_at_ = WallClock::now();
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
    if (mounts_ >= 0) ::close(mounts_);
  }

  bool watch(const std::string& path, bool recursive, std::string& error) override {
    bool ok = watch_locked(path, recursive, error);
    report_pending_errors();
    return ok;
  }

  void unwatch(const std::string& path) override {
    std::lock_guard lock(mutex_);
    drop_root(path);
  }

  std::size_t folders_left_unwatched(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    auto it = roots_.find(path);
    return it == roots_.end() ? 0 : it->second.refused;
  }

 private:
  int add_watch(const std::string& path, std::uint32_t mask) { return add_watch_(fd_, path.c_str(), mask); }

  struct Dir {
    std::string path;
    std::set<std::string> roots;  // the watched roots that need this inode
    std::optional<Identity> id;
  };
  struct Root {
    bool recursive = false;
    std::set<int> wds;
    int self = -1;  // the watch on the root itself
    std::optional<Identity> id;
    bool lost = false;
    int beacon = -1;                    // while lost: the watch on its nearest existing parent
    WallClock::time_point since{};      // while lost: notifications missed from then on
    bool armed_on_mount_point = false;  // armed again right after an unmount
    std::size_t refused = 0;            // folders below it left unwatched at its last arming: no watches left
  };
  // A folder where lost roots are awaited.
  struct Beacon {
    std::string path;
    std::set<std::string> roots;
  };

  bool watch_locked(const std::string& path, bool recursive, std::string& error) {
    std::lock_guard lock(mutex_);
    auto known = roots_.find(path);
    if (known != roots_.end() && known->second.lost) {
      // Armed again by hand; if that fails it is still awaited where it was.
      known->second.recursive = recursive;
      if (!arm(path, known->second, error)) return false;
      release_beacon(path, known->second);
      return true;
    }
    drop_root(path);  // watching a root again replaces its earlier watch
    Root& r = roots_[path];
    r.recursive = recursive;
    if (!arm(path, r, error)) {
      roots_.erase(path);
      return false;
    }
    return true;
  }

  bool arm(const std::string& path, Root& r, std::string& error) {
    int wd = add_watch(path, kMask);
    if (wd < 0) {
      error = os_error(errno, path);
      return false;
    }
    r.lost = false;
    r.self = wd;
    r.id = identity_of(path);
    r.refused = 0;
    attach(wd, path, path, r.id);
    if (r.recursive && is_dir(path, true)) tree_walked(path, add_tree(path, path, nullptr, nullptr));
    return true;
  }

  void report_pending_errors() {
    std::vector<std::string> errors;
    {
      std::lock_guard lock(mutex_);
      errors.swap(pending_errors_);
    }
    for (const auto& e : errors) sink_.on_error(e);
  }

  void attach(int wd, const std::string& path, const std::string& root, std::optional<Identity> id) {
    auto [it, fresh] = dirs_.try_emplace(wd);
    if (fresh) {
      it->second.path = path;
      it->second.id = id;
    }
    it->second.roots.insert(root);
    roots_[root].wds.insert(wd);
  }

  // Removes a watch nobody needs any more.
  void release(int wd) {
    if (!dirs_.count(wd) && !beacons_.count(wd)) ::inotify_rm_watch(fd_, wd);
  }

  void detach_all(const std::string& root, Root& r) {
    for (int wd : r.wds) {
      auto d = dirs_.find(wd);
      if (d == dirs_.end()) continue;
      d->second.roots.erase(root);
      if (d->second.roots.empty()) {
        dirs_.erase(d);
        release(wd);
      }
    }
    r.wds.clear();
    r.self = -1;
  }

  void release_beacon(const std::string& root, Root& r) {
    if (r.beacon < 0) return;
    auto b = beacons_.find(r.beacon);
    if (b != beacons_.end()) {
      b->second.roots.erase(root);
      if (b->second.roots.empty()) {
        int wd = b->first;
        beacons_.erase(b);
        release(wd);
      }
    }
    r.beacon = -1;
  }

  void drop_root(const std::string& root) {
    auto r = roots_.find(root);
    if (r == roots_.end()) return;
    detach_all(root, r->second);
    release_beacon(root, r->second);
    roots_.erase(r);
  }

  // The root's own watch ended: it stays a root, awaited at its nearest existing parent.
  void lose(const std::string& root, WallClock::time_point since, std::vector<FsNotification>& out) {
    Root& r = roots_.at(root);
    if (r.lost) return;
    detach_all(root, r);
    r.lost = true;
    r.since = since;
    r.armed_on_mount_point = false;
    out.push_back({FsNotification::Kind::WatchLost, {root}, since});
    seek(root, out);
  }

  // Arms a lost root when it exists again, else waits for it at its nearest existing parent.
  void seek(const std::string& root, std::vector<FsNotification>& out) {
    Root& r = roots_.at(root);
    const std::string target = without_trailing_slashes(root);
    for (int attempt = 0; attempt < 64 && r.lost; ++attempt) {
      bool refused = false;
      if (identity_of(target)) {
        std::string why;
        if (arm(root, r, why)) {
          release_beacon(root, r);
          out.push_back({FsNotification::Kind::WatchRestored, {root}, r.since});
          return;
        }
        refused = true;  // there but not watchable (no permission): await it being made again
      }
      std::string at = parent_of(target);
      while (at != "/" && at != "." && !is_dir(at, true)) at = parent_of(at);
      int wd = add_watch(at, kMask | IN_ONLYDIR);
      if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // gone meanwhile: look again
        release_beacon(root, r);
        return;  // nowhere to wait; watch_folder can still arm it by hand
      }
      if (r.beacon != wd) {
        release_beacon(root, r);
        Beacon& b = beacons_[wd];
        if (b.roots.empty()) b.path = at;
        b.roots.insert(root);
        r.beacon = wd;
      }
      // What appeared between the look and the watch sent no event: look once more.
      if (refused || !identity_of(step_toward(at, target))) return;
    }
  }

  // Watches every directory below `dir` for `root`; with `found`, also collects the files
  // already there (a new directory's files may have been created before its watch, a moved-in
  // one brought them along). With `visited`, directories already watched are walked too (after
  // missed notifications). Hidden folders are left out: nothing below them is reported.
  // Returns how many folders below `dir` found no watch left. With `count_only`, nothing is
  // watched: the folders below `dir` are only counted.
  std::size_t add_tree(const std::string& dir, const std::string& root, std::vector<std::string>* found,
                       std::set<std::pair<dev_t, ino_t>>* visited, bool count_only = false) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::pair<std::string, Identity>> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(dir, name);
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (name.front() != '.') subdirs.push_back({child, {st.st_dev, st.st_ino}});
      } else if (found) {
        found->push_back(child);
      }
    }
    ::closedir(d);
    std::size_t unwatched = 0;
    for (const auto& [sub, id] : subdirs) {
      if (count_only) {
        unwatched += 1 + add_tree(sub, root, nullptr, nullptr, true);
        continue;
      }
      int wd = add_watch(sub, kMask | IN_DONT_FOLLOW | IN_ONLYDIR);
      if (wd < 0) {
        // Unreadable or already gone: the rest of the tree still counts. Out of watches, the
        // folder and all below it go unwatched.
        if (errno == ENOSPC) unwatched += 1 + add_tree(sub, root, nullptr, nullptr, true);
        continue;
      }
      auto known = dirs_.find(wd);
      bool seen = known != dirs_.end() && known->second.roots.count(root);
      if (known != dirs_.end() && known->second.path != sub) rename_prefix(known->second.path, sub);
      attach(wd, sub, root, id);
      if (visited) {
        if (visited->emplace(id.dev, id.ino).second) unwatched += add_tree(sub, root, found, visited);
      } else if (!seen) {  // a folder met again (a bind mount loop) is not walked twice
        unwatched += add_tree(sub, root, found, nullptr);
      }
    }
    return unwatched;
  }

  // A tree walked for `root` left `unwatched` folders below it without a watch: worth saying
  // once, since folders then go unwatched.
  void tree_walked(const std::string& root, std::size_t unwatched) {
    if (unwatched > 0) out_of_watches({root}, unwatched, "some folders below " + root + " are not watched");
  }

  // No watches were left for `n` folders: they count as left unwatched by each root, and the
  // first time it is said.
  void out_of_watches(const std::vector<std::string>& roots, std::size_t n, const std::string& what) {
    for (const auto& root : roots)
      if (auto r = roots_.find(root); r != roots_.end()) r->second.refused += n;
    if (!limit_reported_) {
      limit_reported_ = true;
      pending_errors_.push_back(std::string(kWatchLimitText) + "; " + what);
    }
  }

  // A directory that appeared below a recursive root joins it; a directory moved within the
  // tree keeps its inode's watch, so the paths under it are renamed instead.
  void directory_arrived(int parent_wd, const std::string& path, std::vector<std::string>& found) {
    auto parent = dirs_.find(parent_wd);
    if (parent == dirs_.end()) return;
    std::vector<std::string> recursive_roots;
    for (const auto& r : parent->second.roots) {
      auto it = roots_.find(r);
      if (it != roots_.end() && it->second.recursive) recursive_roots.push_back(r);
    }
    if (recursive_roots.empty()) return;
    if (path.substr(path.find_last_of('/') + 1).front() == '.') return;  // hidden: not watched
    int wd = add_watch(path, kMask | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd < 0) {
      if (errno == ENOSPC)
        out_of_watches(recursive_roots, 1 + add_tree(path, path, nullptr, nullptr, true), path + " is not watched");
      return;
    }
    auto known = dirs_.find(wd);
    // A folder already watched was moved within the tree: its files were seen where it was.
    // Made here, or moved or copied in, its files are new.
    const bool moved_within = known != dirs_.end();
    if (moved_within && known->second.path != path) rename_prefix(known->second.path, path);
    auto id = identity_of(path);
    bool first = true;
    for (const auto& root : recursive_roots) {
      attach(wd, path, root, id);
      tree_walked(root, add_tree(path, root, !moved_within && first ? &found : nullptr, nullptr));
      first = false;
    }
  }

  void rename_prefix(const std::string& from, const std::string& to) {
    for (auto& [wd, dir] : dirs_) {
      if (dir.path == from)
        dir.path = to;
      else if (is_below(dir.path, from))
        dir.path = to + dir.path.substr(from.size());
    }
  }

  // Forgets, for `roots`, the watches on `path` and below it (a folder moved out of the tree).
  void drop_subtree(const std::string& path, const std::vector<std::string>& roots) {
    std::vector<int> wds;
    for (const auto& [wd, dir] : dirs_)
      if (dir.path == path || is_below(dir.path, path)) wds.push_back(wd);
    for (int wd : wds) {
      auto& dir = dirs_[wd];
      for (const auto& r : roots) {
        dir.roots.erase(r);
        if (auto it = roots_.find(r); it != roots_.end()) it->second.wds.erase(wd);
      }
      if (dir.roots.empty()) {
        dirs_.erase(wd);
        release(wd);
      }
    }
  }

  void forget(int wd) {
    auto d = dirs_.find(wd);
    if (d == dirs_.end()) return;
    for (const auto& r : d->second.roots) {
      auto it = roots_.find(r);
      if (it != roots_.end()) it->second.wds.erase(wd);
    }
    dirs_.erase(d);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    const nfds_t count = mounts_ >= 0 ? 3 : 2;
    for (;;) {
      int r = ::poll(fds, count, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        sink_.on_error("poll failed: " + os_error_text(errno));
        return;
      }
      if (fds[1].revents) return;
      if (count == 3 && (fds[2].revents & (POLLPRI | POLLERR))) {
        std::vector<FsNotification> out;
        {
          std::lock_guard lock(mutex_);
          recheck_roots(out, false);
        }
        deliver(out);
      }
      if (fds[0].revents & POLLIN) read_queue(buf, sizeof buf);
    }
  }

  // Reads until the queue is empty, handing on each batch as it comes.
  void read_queue(char* buf, std::size_t size) {
    for (;;) {
      auto before = WallClock::now();
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Empty at `before`: every change made until then has been read.
        if (n < 0 && errno == EAGAIN) {
          std::lock_guard lock(mutex_);
          drained_at_ = before;
        }
        return;
      }
      std::vector<FsNotification> out;
      {
        std::lock_guard lock(mutex_);
        bool overflowed = false;
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + e->len;
          if (e->mask & IN_Q_OVERFLOW)
            overflowed = true;
          else
            translate(*e, out);
        }
        if (overflowed) {
          // The trees are to be scanned for what was missed.
          recheck_roots(out, true);
          out.push_back({FsNotification::Kind::Overflow, {}, drained_at_});
        }
      }
      deliver(out);
      report_pending_errors();
    }
  }

  void deliver(const std::vector<FsNotification>& out) {
    for (const auto& note : out) sink_.on_change(note);
  }

  void translate(const inotify_event& e, std::vector<FsNotification>& out) {
    if (beacons_.count(e.wd)) beacon_event(e, out);
    auto d = dirs_.find(e.wd);
    if (d == dirs_.end()) return;
    if (e.mask & kSelfEnded) {
      self_ended(e.wd, e.mask, out);
      return;
    }
    if (e.len == 0) return;
    using Kind = FsNotification::Kind;
    const bool is_directory = e.mask & IN_ISDIR;
    Kind kind = (e.mask & IN_CREATE)        ? Kind::Created
                : (e.mask & IN_MOVED_TO)    ? Kind::RenamedTo
                : (e.mask & IN_MODIFY)      ? Kind::Written
                : (e.mask & IN_CLOSE_WRITE) ? Kind::WriteClosed
                                            : Kind::Other;
    bool arrived = kind == Kind::Created || kind == Kind::RenamedTo;
    if (!arrived && is_directory) return;
    std::string path = join(d->second.path, e.name);
    out.push_back({kind, {path}});
    if (arrived && is_directory) {
      std::vector<std::string> found;
      directory_arrived(e.wd, path, found);
      // What a moved-in folder brought is settled by its stamp alone, as a file renamed in is.
      for (auto& f : found) out.push_back({kind, {std::move(f)}});
    }
  }

  // An event on a folder where lost roots are awaited.
  void beacon_event(const inotify_event& e, std::vector<FsNotification>& out) {
    Beacon& b = beacons_[e.wd];
    std::vector<std::string> waiting(b.roots.begin(), b.roots.end());
    if (e.mask & kSelfEnded) {
      // The folder itself went: wait further up.
      beacons_.erase(e.wd);
      if (!(e.mask & IN_IGNORED)) release(e.wd);
      for (const auto& root : waiting) {
        auto it = roots_.find(root);
        if (it == roots_.end()) continue;
        it->second.beacon = -1;
        seek(root, out);
      }
      return;
    }
    if (e.len == 0 || !(e.mask & (IN_CREATE | IN_MOVED_TO))) return;
    const std::string path = join(b.path, e.name);
    for (const auto& root : waiting) {
      const std::string target = without_trailing_slashes(root);
      if ((target == path || is_below(target, path)) && roots_.count(root)) seek(root, out);
    }
  }

  // A watched folder's own watch reported its end, or its move.
  void self_ended(int wd, std::uint32_t mask, std::vector<FsNotification>& out) {
    Dir dir = dirs_[wd];
    std::vector<std::string> own, others;
    for (const auto& root : dir.roots) (roots_[root].self == wd ? own : others).push_back(root);
    if (mask & IN_MOVE_SELF) {
      // Moved within the tree, the folder is still where its path says; moved away, it is not.
      for (const auto& root : own)
        if (identity_of(root) != roots_[root].id) lose(root, drained_at_, out);
      if (!others.empty() && identity_of(dir.path) != dir.id) drop_subtree(dir.path, others);
      return;
    }
    for (const auto& root : own) {
      lose(root, drained_at_, out);
      if (mask & IN_UNMOUNT) roots_[root].armed_on_mount_point = !roots_[root].lost;
    }
    if (mask & IN_IGNORED) forget(wd);
  }

  // Checks every root after notifications were dropped or the mounts changed: a root whose
  // path now names another folder (a drive mounted over it, say) is armed on that folder. With
  // `rewalk`, folders that appeared unseen below the roots get watched too.
  void recheck_roots(std::vector<FsNotification>& out, bool rewalk) {
    std::vector<std::string> names;
    for (const auto& [name, r] : roots_) names.push_back(name);
    for (const auto& name : names) {
      Root& r = roots_.at(name);
      if (r.lost) {
        seek(name, out);
      } else if (identity_of(name) != r.id) {
        // Files put on a drive while it was away count from its unmount.
        lose(name, r.armed_on_mount_point ? r.since : drained_at_, out);
      } else if (rewalk && r.recursive && is_dir(name, true)) {
        r.refused = 0;
        std::set<std::pair<dev_t, ino_t>> visited;
        tree_walked(name, add_tree(name, name, nullptr, &visited));
      }
    }
  }

  FsEventSink sink_;
  int fd_;
  int wake_;
  const InotifyAddWatch add_watch_;
  int mounts_ = -1;
  mutable std::mutex mutex_;
  std::map<int, Dir> dirs_;
  std::map<std::string, Root> roots_;
  std::map<int, Beacon> beacons_;
  WallClock::time_point drained_at_;  // when the queue was last read empty
  std::vector<std::string> pending_errors_;
  bool limit_reported_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatcher> create_fs_notifier(FsEventSink sink, std::string& error, InotifyAddWatch add_watch) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = os_error_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatcher>(std::move(sink), fd, wake, add_watch);
}

}  // namespace pt
