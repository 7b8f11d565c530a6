#include "core/process.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/os_error.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace pt {
namespace {

bool spawn(const std::string& program, const std::vector<std::string>& args, pid_t& pid, std::string& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = os_error_text(rc);
    return false;
  }
  return true;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// The child's process file descriptor, or -1 (a kernel before Linux 5.3). Called through
// syscall(): the C library's declaration of it is not usable from C++ everywhere (glibc 2.36).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the child if it has ended; false while it runs.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
  return r != 0;  // ended, or not ours to wait for any more
}

// A started program's process file descriptor, closed with the last owner: a wait that never
// ran (the runtime stopped first) must not leave it open.
struct ChildExit {
  pid_t pid = 0;
  int fd = -1;
  ChildExit(pid_t p, int f) : pid(p), fd(f) {}
  ChildExit(const ChildExit&) = delete;
  ChildExit& operator=(const ChildExit&) = delete;
  ~ChildExit() {
    if (fd >= 0) ::close(fd);
  }
};

// On the loop: waits until the child has ended, then reaps it. A runtime that stops first drops
// the wait; the child is left to this process's own end.
asio::awaitable<void> reap_when_ended(std::shared_ptr<ChildExit> child) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  if (child->fd >= 0) {
    asio::posix::stream_descriptor ended(executor, child->fd);
    child->fd = -1;  // the descriptor owns it now
    co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    reaped(child->pid);
    co_return;
  }
  // A kernel without process file descriptors (before Linux 5.3): looked at now and then.
  asio::steady_timer timer(executor);
  while (!reaped(child->pid)) {
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

bool start_program(Runtime& runtime, const std::string& program, const std::vector<std::string>& args,
                   std::string& error) {
  pid_t pid = 0;
  if (!spawn(program, args, pid, error)) return false;
  auto child = std::make_shared<ChildExit>(pid, open_pidfd(pid));
  runtime.spawn([child] { return reap_when_ended(child); });
  return true;
}

bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  pid_t pid = 0;
  if (!spawn(program, args, pid, error)) return false;
  reap(pid);
  return true;
}

}  // namespace pt
