// The Linux notifier: one inotify instance and one reader thread per watcher.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "files/folder_watcher.hpp"

namespace pt {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO;

std::string os_error(int err, const std::string& path) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ") about [\"" + path + "\"]";
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_dir(const std::string& path, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(FsEventSink sink, int fd, int wake) : sink_(std::move(sink)), fd_(fd), wake_(wake) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  bool watch(const std::string& path, bool recursive, std::string& error) override {
    bool ok = watch_locked(path, recursive, error);
    report_pending_errors();
    return ok;
  }

  bool watch_locked(const std::string& path, bool recursive, std::string& error) {
    std::lock_guard lock(mutex_);
    drop_root(path);  // watching a root again replaces its earlier watch
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
      error = os_error(errno, path);
      return false;
    }
    roots_[path].recursive = recursive;
    attach(wd, path, path);
    if (recursive && is_dir(path, true)) add_tree(path, path, nullptr);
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

  void unwatch(const std::string& path) override {
    std::lock_guard lock(mutex_);
    drop_root(path);
  }

 private:
  struct Dir {
    std::string path;
    std::set<std::string> roots;  // the watched roots that need this inode
  };
  struct Root {
    bool recursive = false;
    std::set<int> wds;
  };

  void attach(int wd, const std::string& path, const std::string& root) {
    auto [it, fresh] = dirs_.try_emplace(wd);
    if (fresh) it->second.path = path;
    it->second.roots.insert(root);
    roots_[root].wds.insert(wd);
  }

  void drop_root(const std::string& root) {
    auto r = roots_.find(root);
    if (r == roots_.end()) return;
    for (int wd : r->second.wds) {
      auto d = dirs_.find(wd);
      if (d == dirs_.end()) continue;
      d->second.roots.erase(root);
      if (d->second.roots.empty()) {
        ::inotify_rm_watch(fd_, wd);
        dirs_.erase(d);
      }
    }
    roots_.erase(r);
  }

  // Watches every directory below `dir` for `root`; with `found`, also collects the files
  // already there (a new directory's files may have been created before its watch).
  void add_tree(const std::string& dir, const std::string& root, std::vector<std::string>* found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(dir, name);
      if (is_dir(child, false)) subdirs.push_back(child);
      else if (found) found->push_back(child);
    }
    ::closedir(d);
    for (const auto& sub : subdirs) {
      int wd = ::inotify_add_watch(fd_, sub.c_str(), kMask | IN_DONT_FOLLOW | IN_ONLYDIR);
      if (wd < 0) {
        // Unreadable or already gone: the rest of the tree still counts. Running out of
        // watches is worth saying once, since folders then go unwatched.
        if (errno == ENOSPC && !limit_reported_) {
          limit_reported_ = true;
          pending_errors_.push_back("inotify watch limit reached; some folders below " + root + " are not watched");
        }
        continue;
      }
      auto known = dirs_.find(wd);
      bool seen = known != dirs_.end() && known->second.roots.count(root);
      attach(wd, sub, root);
      if (!seen) add_tree(sub, root, found);  // a folder met again (a bind mount loop) is not walked twice
    }
  }

  // A directory that appeared below a recursive root joins it; a directory moved within the
  // tree keeps its inode's watch, so the paths under it are renamed instead.
  void directory_arrived(int parent_wd, const std::string& path, bool created, std::vector<std::string>& found) {
    auto parent = dirs_.find(parent_wd);
    if (parent == dirs_.end()) return;
    std::vector<std::string> recursive_roots;
    for (const auto& r : parent->second.roots) {
      auto it = roots_.find(r);
      if (it != roots_.end() && it->second.recursive) recursive_roots.push_back(r);
    }
    if (recursive_roots.empty()) return;
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd < 0) return;
    auto known = dirs_.find(wd);
    if (known != dirs_.end() && known->second.path != path) rename_prefix(known->second.path, path);
    bool first = true;
    for (const auto& root : recursive_roots) {
      attach(wd, path, root);
      add_tree(path, root, created && first ? &found : nullptr);
      first = false;
    }
  }

  void rename_prefix(const std::string& from, const std::string& to) {
    for (auto& [wd, dir] : dirs_) {
      if (dir.path == from) dir.path = to;
      else if (dir.path.size() > from.size() && dir.path.compare(0, from.size(), from) == 0 &&
               dir.path[from.size()] == '/')
        dir.path = to + dir.path.substr(from.size());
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
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        sink_.on_error(std::string("poll failed: ") + std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::vector<FsNotification> out;
      std::vector<std::string> errors;
      {
        std::lock_guard lock(mutex_);
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + e->len;
          translate(*e, out, errors);
        }
      }
      for (const auto& e : errors) sink_.on_error(e);
      for (const auto& note : out) sink_.on_change(note);
      report_pending_errors();
    }
  }

  void translate(const inotify_event& e, std::vector<FsNotification>& out, std::vector<std::string>& errors) {
    if (e.mask & IN_Q_OVERFLOW) {
      errors.emplace_back("inotify event queue overflowed; some changes were missed");
      return;
    }
    if (e.mask & IN_IGNORED) {
      forget(e.wd);
      return;
    }
    auto d = dirs_.find(e.wd);
    if (d == dirs_.end() || e.len == 0) return;
    std::string path = join(d->second.path, e.name);
    bool created = e.mask & IN_CREATE;
    auto kind = created ? FsNotification::Kind::Created
                        : (e.mask & IN_MOVED_TO) ? FsNotification::Kind::RenamedTo : FsNotification::Kind::Other;
    out.push_back({kind, {path}});
    if (e.mask & IN_ISDIR) {
      std::vector<std::string> found;
      directory_arrived(e.wd, path, created, found);
      for (auto& f : found) out.push_back({FsNotification::Kind::Created, {std::move(f)}});
    }
  }

  FsEventSink sink_;
  int fd_;
  int wake_;
  std::mutex mutex_;
  std::map<int, Dir> dirs_;
  std::map<std::string, Root> roots_;
  std::vector<std::string> pending_errors_;
  bool limit_reported_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatcher> create_fs_notifier(FsEventSink sink, std::string& error) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatcher>(std::move(sink), fd, wake);
}

}  // namespace pt
