// The asynchronous runtime: a worker pool for command tasks and timers that hold no worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <asio/thread_pool.hpp>

namespace pt {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void post(std::function<void()> task);
  // Runs `task` on a worker once `delay` has passed; no worker waits meanwhile.
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task);
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Stops taking work and waits for the workers.
  void shutdown();

 private:
  asio::thread_pool pool_;
};

}  // namespace pt
