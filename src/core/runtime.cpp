#include "core/runtime.hpp"

#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace pt {

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::post(std::function<void()> task) { asio::post(pool_, std::move(task)); }

void Runtime::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pool_.get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
}

}  // namespace pt
