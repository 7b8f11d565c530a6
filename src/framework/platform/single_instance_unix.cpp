// The rendezvous is a local socket in a folder only this user can reach and nobody else can
// make first: $XDG_RUNTIME_DIR when it is private, else a 0700 folder of our own in the user's
// cache folder (a name in the shared temporary folder could be taken by another user before
// us). The running instance holds a lock on a file beside the socket for as long as it takes
// launches, so a later launch takes the socket over only when nobody holds the lock: a busy or
// stopped instance is waited for, never replaced. Each end checks that the other runs as the
// same user. Launches are read side by side, each with its own deadline, and each is handed on
// as soon as its message is whole: one that never sends holds up nobody.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/private_dirs.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetry = std::chrono::milliseconds(50);
// A launch's message crosses a local socket in moments; one that does not is dropped, so that
// it holds its descriptor no longer.
constexpr auto kMessageDeadline = std::chrono::seconds(10);

// Out of descriptors, the listener rests this long before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// How many launches may be read at once: a quarter of the descriptors, so that a flood of them
// leaves the rest of the application (transfers, files, the web engine) its own.
std::size_t reading_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 16384;
  return std::max<std::size_t>(64, static_cast<std::size_t>(lim.rlim_cur / 4));
}

// A folder that nobody but this user can change (links followed: the home may be one).
bool only_ours(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool lies_in(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::optional<std::string> rendezvous_dir(const Environment& env, std::string& error) {
  if (auto run = private_runtime_dir(env)) return run;
  // HOME, else the user database's, whichever is this user's own.
  std::optional<std::string> home;
  for (auto candidate : {env.get("HOME"), env.passwd_home()}) {
    if (!candidate || candidate->empty() || (*candidate)[0] != '/') continue;
    while (candidate->size() > 1 && candidate->back() == '/') candidate->pop_back();
    if (only_ours(*candidate)) {
      home = candidate;
      break;
    }
  }
  if (!home) {
    error = "no private XDG_RUNTIME_DIR and no home folder of this user's own to hold the rendezvous";
    return std::nullopt;
  }
  std::string cache = *home + "/.cache";
  if (auto xdg = env.get("XDG_CACHE_HOME")) {
    while (xdg->size() > 1 && xdg->back() == '/') xdg->pop_back();
    if (lies_in(*xdg, *home)) cache = *xdg;
  }
  // The cache folder is the user's; only one that is missing is made (0700, as the base
  // directory rules ask), and nothing about an existing one is changed.
  for (std::size_t at = home->size() + 1; at <= cache.size(); ++at) {
    if (at < cache.size() && cache[at] != '/') continue;
    const std::string part = cache.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + part + ": " + os_error_text(errno);
      return std::nullopt;
    }
  }
  if (!only_ours(cache)) {
    error = cache + " is not a folder that only this user can change";
    return std::nullopt;
  }
  const std::string dir = cache + "/plumtrax-desktop";
  std::string why;
  const int fd = open_own_folder(dir, why);
  if (fd < 0) {
    error = "cannot use " + dir + ": " + why;
    return std::nullopt;
  }
  ::close(fd);
  return dir;
}

bool peer_is_same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits for `events` until `until`; false when the time ran out or a termination signal came.
bool wait_for(int fd, short events, Clock::time_point until) {
  while (!termination_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p[2] = {{fd, events, 0}, {termination_fd(), POLLIN, 0}};
    const int rc = ::poll(p, termination_fd() >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (rc > 0) return p[0].revents != 0;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the call that follows reports it
  }
  return false;
}

enum class HandOver { Taken, Refused, NobodyListens, Busy, Lost, Failed };

// The running instance's one-byte answer, if it has sent one.
std::optional<char> answer_waiting(int fd) {
  char c = 0;
  if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) return c;
  return std::nullopt;
}

HandOver hand_over(const std::string& path, const std::string& message, Clock::time_point until, std::string& error) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) {
    error = "cannot create a local socket: " + os_error_text(errno);
    return HandOver::Failed;
  }
  const sockaddr_un addr = address_of(path);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return HandOver::NobodyListens;
    // EAGAIN: its queue of launches not yet accepted is full, so it is alive but busy.
    if (errno == EAGAIN || errno == EINTR) return HandOver::Busy;
    error = "cannot reach the running instance at " + path + ": " + os_error_text(errno);
    return HandOver::Failed;
  }
  if (!peer_is_same_user(s.get())) {
    error = "the rendezvous " + path + " is held by another user";
    return HandOver::Failed;
  }
  auto answer = [](char c) { return c == '1' ? HandOver::Taken : HandOver::Refused; };
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::send(s.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(s.get(), POLLOUT, until)) return HandOver::Busy;
    } else {
      // Closed on us: refused, or the instance began to quit and the next try finds out.
      if (auto c = answer_waiting(s.get())) return answer(*c);
      return HandOver::Lost;
    }
  }
  while (true) {
    if (!wait_for(s.get(), POLLIN, until)) {
      if (auto c = answer_waiting(s.get())) return answer(*c);
      return HandOver::Busy;
    }
    char c = 0;
    const ssize_t n = ::recv(s.get(), &c, 1, 0);
    if (n == 1) return answer(c);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return HandOver::Lost;
  }
}

// One later launch's connection, read as its bytes come.
class Connection : public QObject {
  int fd_;

 public:
  Connection(int fd, QObject* parent)
      : QObject(parent), fd_(fd), notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    deadline.setSingleShot(true);
  }
  ~Connection() override { close(); }
  int fd() const { return fd_; }
  // No more callbacks, and the descriptor is free at once; the object goes once the event loop
  // gets to it.
  void finish() {
    close();
    deleteLater();
  }

  QSocketNotifier* notifier;
  QTimer deadline{this};
  LaunchMessageReader reader;
  std::list<Connection*>::iterator where;  // among those still being read

 private:
  void close() {
    deadline.stop();
    if (fd_ < 0) return;
    notifier->setEnabled(false);
    ::close(fd_);
    fd_ = -1;
  }
};

class LocalSocketInstance final : public SingleInstance {
 public:
  LocalSocketInstance(std::string app_id, std::chrono::milliseconds wait, Environment env)
      : app_id_(std::move(app_id)), wait_(wait), env_(std::move(env)) {}
  ~LocalSocketInstance() override { release(); }

  Result start(const LaunchMessage& self, std::string& error) override {
    auto dir = rendezvous_dir(env_, error);
    if (!dir) return Result::Unavailable;
    path_ = *dir + "/" + app_id_ + ".sock";
    lock_path_ = *dir + "/" + app_id_ + ".lock";
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
      error = "the rendezvous " + path_ + " is too long a path for a local socket";
      return Result::Unavailable;
    }
    const std::string message = encode_launch_message(self);
    const auto until = Clock::now() + wait_;
    while (true) {
      if (termination_requested()) return Result::Interrupted;
      switch (hand_over(path_, message, until, error)) {
        case HandOver::Taken: return Result::Forwarded;
        case HandOver::Refused: error = "the running instance refused the launch message"; return Result::Refused;
        case HandOver::Failed: return Result::Unavailable;
        case HandOver::NobodyListens:
          if (take_over(error)) return Result::Primary;
          if (!error.empty()) return Result::Unavailable;
          break;  // the lock's holder lives and is not listening yet (or any more)
        case HandOver::Busy:
        case HandOver::Lost: break;
      }
      const auto now = Clock::now();
      if (now >= until) {
        error = "Plumtrax Desktop is already running but did not take this launch within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait_).count()) + " s";
        return Result::Unanswered;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kRetry, until - now));
    }
  }

  void serve(QObject* context, std::function<void(LaunchMessage)> on_launch) override {
    if (listen_fd_ < 0 || listener_) return;
    context_ = context;
    on_launch_ = std::move(on_launch);
    listener_ = new QSocketNotifier(listen_fd_, QSocketNotifier::Read, context);
    QObject::connect(listener_, &QSocketNotifier::activated, context, [this] { accept_all(); });
    resume_ = new QTimer(context);
    resume_->setSingleShot(true);
    QObject::connect(resume_, &QTimer::timeout, context, [this] {
      if (listener_) listener_->setEnabled(true);
    });
  }

  void release() override {
    if (listener_) {
      listener_->setEnabled(false);
      listener_->deleteLater();
      listener_ = nullptr;
    }
    if (resume_) {
      resume_->stop();
      resume_->deleteLater();
      resume_ = nullptr;
    }
    // Launches not read yet see their connection close and try again: the next instance takes them.
    for (Connection* c : reading_) c->finish();
    reading_.clear();
    if (listen_fd_ >= 0) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) ::unlink(path_.c_str());
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    lock_.reset();
  }

 private:
  // Called when nobody listens. False with an empty error when another instance holds the lock.
  bool take_over(std::string& error) {
    UniqueFd lock(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
      error = "cannot open " + lock_path_ + ": " + os_error_text(errno);
      return false;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return false;
      error = "cannot lock " + lock_path_ + ": " + os_error_text(errno);
      return false;
    }
    // The lock was free, so a socket file still there was left by an instance that crashed.
    ::unlink(path_.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un addr = address_of(path_);
    struct stat st {};
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::lstat(path_.c_str(), &st) != 0) {
      error = "cannot listen on " + path_ + ": " + os_error_text(errno);
      return false;
    }
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    listen_fd_ = listener.release();
    lock_.reset(lock.release());
    return true;
  }

  void accept_all() {
    const std::size_t limit = reading_limit();
    std::size_t dropped = 0;
    while (listen_fd_ >= 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the launch that has waited longest without sending its message
          // gives its place up. With none to give, the listener rests a moment rather than
          // being woken again at once for the launch it cannot take.
          if (!reading_.empty()) {
            ++dropped;
            drop(reading_.front());
            continue;
          }
          listener_->setEnabled(false);
          resume_->start(kAcceptPause);
        }
        break;
      }
      if (!peer_is_same_user(fd)) {
        logger().warn("Refused a launch message from another user");
        ::close(fd);
        continue;
      }
      if (reading_.size() >= limit) {
        ++dropped;
        drop(reading_.front());
      }
      auto* c = new Connection(fd, context_);
      c->where = reading_.insert(reading_.end(), c);
      QObject::connect(c->notifier, &QSocketNotifier::activated, c, [this, c] { read_from(c); });
      QObject::connect(&c->deadline, &QTimer::timeout, c, [this, c] {
        logger().warn("Dropped a later launch whose message did not arrive within {} s", kMessageDeadline.count());
        drop(c);
      });
      c->deadline.start(kMessageDeadline);
      // A launch sends as soon as it is connected: its message is often whole already.
      read_from(c);
    }
    if (dropped > 0)
      logger().warn("Too many later launches at once: dropped {} that waited longest without sending", dropped);
  }

  void drop(Connection* c) {
    reading_.erase(c->where);
    c->finish();
  }

  void read_from(Connection* c) {
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
      if (n > 0) {
        const auto state = c->reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (state == LaunchMessageReader::State::Complete) return deliver(c);
        if (state == LaunchMessageReader::State::Refused) {
          logger().warn("Refused a later launch: its message had {}", c->reader.error());
          ::send(c->fd(), "0", 1, MSG_NOSIGNAL);
          return drop(c);
        }
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        // End of file: a launch that is still waiting never closes first, so it gave up.
        return drop(c);
      }
    }
  }

  // Hands a whole message on, whatever the launches connected before it are doing.
  void deliver(Connection* c) {
    // The answer goes first: a launch that gave up meanwhile is not delivered as well.
    const bool answered = ::send(c->fd(), "1", 1, MSG_NOSIGNAL) == 1;
    LaunchMessage message = c->reader.message();
    drop(c);
    if (!answered) {
      logger().debug("A later launch gave up before its answer; it is not delivered");
      return;
    }
    on_launch_(std::move(message));
  }

  std::string app_id_;
  std::chrono::milliseconds wait_;
  Environment env_;
  std::string path_;
  std::string lock_path_;
  UniqueFd lock_;
  int listen_fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  QObject* context_ = nullptr;
  QSocketNotifier* listener_ = nullptr;
  QTimer* resume_ = nullptr;
  // The connections whose message is not whole yet, oldest first.
  std::list<Connection*> reading_;
  std::function<void(LaunchMessage)> on_launch_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id, std::chrono::milliseconds wait,
                                                     Environment env) {
  return std::make_unique<LocalSocketInstance>(app_id, wait, std::move(env));
}

}  // namespace pt::fw
