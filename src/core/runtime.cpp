#include "core/runtime.hpp"

#include "core/http.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace pt {

Runtime::Runtime(std::size_t blocking_threads, TransportSetup transport)
    : io_(std::make_unique<asio::io_context>(1)),
      pool_(std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads)),
      walks_(std::make_unique<asio::thread_pool>(1)) {
  // The TLS library's process-wide state is set up before this loop exists, so that it is torn
  // down after the loop at exit, never under a transfer still running on it. A runtime that
  // ends before exit can leave it to its loop.
  if (transport == TransportSetup::Now)
    http_global_init();
  else
    asio::post(*io_, [] { http_global_init(); });
  work_.emplace(io_->get_executor());
  loop_ = std::thread([this] { run_loop(); });
}

void Runtime::run_loop() {
  std::uint64_t seen = 0;
  unsigned without_window = 0, skip = 0;
  while (!io_->stopped()) {
    io_->run_one();
    const std::uint64_t handed_in = handed_in_.load(std::memory_order_relaxed);
    if (handed_in == seen) continue;
    seen = handed_in;
    if (skip > 0) {
      --skip;
    } else if (stay_awake(seen)) {
      without_window = 0;
    } else {
      without_window = std::min(without_window == 0 ? 1 : without_window * 2, kMostHandInsWithoutWindow);
      skip = without_window;
    }
  }
}

// Polls until a window has passed with no task handed in; answers whether any came in time.
bool Runtime::stay_awake(std::uint64_t& seen) {
  using Clock = std::chrono::steady_clock;
  bool came = false;
  auto until = Clock::now() + kAwakeWindow;
  while (!io_->stopped()) {
    // Between polls, any thread waiting for this processor goes first.
    if (io_->poll() == 0) std::this_thread::yield();
    const std::uint64_t handed_in = handed_in_.load(std::memory_order_acquire);
    if (handed_in != seen) {
      seen = handed_in;
      // Judged by when it was handed in, not by when this loop saw it: a loop kept from its
      // processor (a busy machine, a slow handler) sees late what came after its window.
      const Clock::time_point at{Clock::duration(last_hand_in_.load(std::memory_order_relaxed))};
      if (at > until) break;
      came = true;
      until = at + kAwakeWindow;
    } else if (Clock::now() >= until) {
      break;
    }
  }
  return came;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  std::shared_lock lock(guard_);
  if (stopping_) return;
  auto timer = std::make_shared<asio::steady_timer>(*io_, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::unique_lock lock(guard_);
    stopping_ = true;
  }
  // The loop ends after the handler it is running; nothing of it runs again.
  io_->stop();
  if (loop_.joinable()) loop_.join();
  // Blocking jobs that started finish; their answers go nowhere.
  pool_->stop();
  walks_->stop();
  pool_->join();
  walks_->join();
  pool_.reset();
  walks_.reset();
  // Destroying the loop shuts the transfers down and destroys the suspended tasks.
  work_.reset();
  io_.reset();
}

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Bounded, since programs this one starts inherit the limit.
  const rlim_t want = lim.rlim_max < 65536 ? lim.rlim_max : 65536;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace pt
