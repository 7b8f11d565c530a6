/*
 * Resolves an absolute path the way the kernel does, one component at a time with lstat and
 * readlink, and reports where it leads and what is there. describe_local_path keeps a queue of
 * components still to walk and the resolved prefix so far. A link's target goes to the front of
 * the queue, and an absolute target clears the prefix. open_without_links walks a path in the form
 * is_real_path accepts using openat with O_NOFOLLOW, so it opens only a path that needs no link.
 */
#include "core/local_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace pt {
namespace {

// As the system's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Empty components are dropped: "/a//b/" gives a and b.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// size_hint is the link's size from lstat. readlink does not terminate its result, and a result
// that fills the buffer may be cut short, so the buffer doubles until one read leaves room to
// spare.
std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
  std::string buf(size_hint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);  // the link changed under us; read it again
  }
}

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  return "other";
}

}  // namespace

LocalPathFacts describe_local_path(const std::string& path) {
  LocalPathFacts facts;
  facts.path = path;
  if (path.empty() || path[0] != '/') {
    facts.kind = "relative";
    return facts;
  }
  auto given = components(path);
  std::deque<std::string> todo(given.begin(), given.end());
  std::vector<std::string> done;  // the real path so far: no link, no "." or ".."
  struct stat st {};              // of what `done` names
  // st describes what `done` names, starting with the root.
  int err = ::lstat("/", &st) == 0 ? 0 : errno;
  int links = 0;
  while (err == 0 && !todo.empty()) {
    if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;  // a file holds nothing, not even "." or ".."
      break;
    }
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    // ".." at the root stays at the root.
    if (part == "..") {
      // `done` holds no link, so its parent is the real one
      if (!done.empty()) done.pop_back();
    } else {
      done.push_back(part);
      if (::lstat(joined(done).c_str(), &st) != 0) {
        err = errno;
        done.pop_back();
        todo.push_front(std::move(part));
        break;
      }
      if (!S_ISLNK(st.st_mode)) continue;
      facts.through_link = true;
      std::optional<std::string> target;
      // Each link followed counts; the 41st is not read, and the walk stops with ELOOP.
      if (++links <= kMaxLinks) target = read_link(joined(done), static_cast<std::size_t>(st.st_size));
      done.pop_back();
      if (!target) {
        err = links > kMaxLinks ? ELOOP : errno;
        todo.push_front(std::move(part));
        break;
      }
      // A relative target takes the link's place in the queue. With done /a and link b -> ../c,
      // the queue gains "..", "c", and the walk ends at /c.
      if (!target->empty() && (*target)[0] == '/') done.clear();
      auto parts = components(*target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    // After ".." or a link, `done` names something else, so st is refreshed before the next folder
    // check.
    if (::lstat(joined(done).c_str(), &st) != 0) err = errno;
  }
  if (err == 0) {
    facts.real = joined(done);
    facts.kind = kind_of(st.st_mode);
    return facts;
  }
  // It leads nowhere: the part that does not resolve is shown as written, but for "."
  for (auto& part : todo)
    if (part != ".") done.push_back(std::move(part));
  facts.real = joined(done);
  // Other errors, such as EACCES or ELOOP, mean the path exists as far as can be told but cannot
  // be reached.
  facts.kind = err == ENOENT || err == ENOTDIR ? "missing" : "unreachable";
  return facts;
}

bool is_real_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // A trailing or doubled slash would vanish in components(), so such a path is refused instead of
  // being taken for a different spelling.
  if (path.size() > 1 && path.back() == '/') return false;
  if (path.find("//") != std::string::npos) return false;
  for (const auto& part : components(path))
    if (part == "." || part == "..") return false;
  return true;
}

int open_without_links(const std::string& real, int flags) {
  if (!is_real_path(real)) {
    errno = EINVAL;
    return -1;
  }
  auto parts = components(real);
  // The root itself is opened with the caller's flags and needs no walk.
  if (parts.empty()) return ::open("/", flags | O_CLOEXEC);
  int dir = ::open("/", kWalkFlags);
  // Each folder on the way is opened with O_NOFOLLOW, so a link there fails. errno is saved across
  // close so the caller sees openat's error.
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), kWalkFlags);
    int err = errno;
    ::close(dir);
    errno = err;
    dir = next;
  }
  if (dir < 0) return -1;
  // The last component is opened with O_NOFOLLOW too, so a final link fails as well.
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

}  // namespace pt
