// Sends one request on a loop of its own and waits for the answer, for tests that call the
// HTTP layer directly.
#pragma once

#include <future>

#include "core/http.hpp"
#include "core/runtime.hpp"

namespace pt::test {

inline HttpResult send_and_wait(HttpRequest request) {
  static Runtime runtime(1);
  std::promise<HttpResult> answer;
  auto result = answer.get_future();
  runtime.spawn([&answer, request = std::move(request)]() mutable -> asio::awaitable<void> {
    answer.set_value(co_await http_send(std::move(request)));
  });
  return result.get();
}

}  // namespace pt::test
