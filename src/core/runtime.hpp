// Rules for everything that runs here (g++ 12 miscompiles coroutine captures and temporaries):
// 1. A command body captures nothing; what it keeps it takes by value (CommandTable::add_async).
// 2. A callback that can outlive the frame that made it owns what it touches: copies, shared_ptr.
// 3. No braced temporary is an argument inside a co_await: name it, then co_await std::move(it).
//
// The asynchronous runtime: one event loop, on a thread of its own, where every command task,
// timer and service transfer waits without holding a thread, a small pool for the few
// jobs that must block (child processes, file copies), and a lane for walks of folder trees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace pt {

class Runtime {
 public:
  // Where the transport library is loaded and set up: on the constructing thread (its
  // process-wide state then outlives the loop at exit), or as the loop's first task, so that a
  // start-up never waits for it.
  enum class TransportSetup { Now, OnLoop };

  explicit Runtime(std::size_t blocking_threads = 2, TransportSetup transport = TransportSetup::Now);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the event loop once `delay` has passed; nothing waits meanwhile.
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task);

  // For this long after a task is handed in, the loop polls instead of sleeping, so that the
  // next task finds it awake (waking a sleeping thread can cost tens of microseconds, more in a
  // virtual machine). A window no further task came into makes the loop open none for the next
  // hand-in, then for twice as many after each further such window, up to
  // kMostHandInsWithoutWindow: with a service far away, a window only costs processor time.
  static constexpr std::chrono::microseconds kAwakeWindow{1000};
  static constexpr unsigned kMostHandInsWithoutWindow = 64;

  // Starts a coroutine on the event loop; `make` returns an asio::awaitable<void>.
  template <class F>
  void spawn(F&& make) {
    std::shared_lock lock(guard_);
    if (stopping_) return;
    last_hand_in_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    handed_in_.fetch_add(1, std::memory_order_release);
    asio::co_spawn(*io_, std::forward<F>(make), asio::detached);
  }

  // Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F job) {
    co_return co_await asio::co_spawn(pool_->get_executor(), run_job(std::move(job)), asio::use_awaitable);
  }

  // The blocking pool itself, for work handed over piece by piece (file reads of an upload).
  asio::any_io_executor blocking_executor() { return pool_->get_executor(); }

  // Runs `job` in the lane for long walks of folder trees: one thread of its own, one job at a
  // time in the order given, so that a walk never takes a thread of the blocking pool, nor
  // waits on one for another walk.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> walk(F job) {
    co_return co_await asio::co_spawn(walks_->get_executor(), run_job(std::move(job)), asio::use_awaitable);
  }
  asio::any_io_executor walk_executor() { return walks_->get_executor(); }

  // Stops at once: in-flight transfers are dropped unfinished, suspended tasks are destroyed
  // without resuming, and nothing runs afterwards. Call while what the tasks use still lives.
  void shutdown();

 private:
  // The job is a parameter, not a lambda capture: g++ 12 destroys the captures of a coroutine
  // lambda twice.
  template <class F>
  static asio::awaitable<std::invoke_result_t<F&>> run_job(F job) {
    co_return job();
  }

  void run_loop();
  bool stay_awake(std::uint64_t& seen);

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> walks_;
  // Tasks handed in so far, and when the latest was; only the loop reads them.
  std::atomic<std::uint64_t> handed_in_{0};
  std::atomic<std::chrono::steady_clock::rep> last_hand_in_{0};
  std::thread loop_;
  std::shared_mutex guard_;  // no work is handed in while the loop stops
  bool stopping_ = false;    // under guard_
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

// Lets this process hold as many sockets as its hard limit allows: every call in flight is a
// connection of its own.
void raise_open_file_limit();

}  // namespace pt
