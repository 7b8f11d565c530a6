// What the co_await matcher of scripts/lint.sh must find (the lines marked "flagged") and must
// leave alone. Read by clang-query only; nothing builds it.
#include <coroutine>
#include <string>
#include <utility>
#include <vector>

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

struct Ready {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  int await_resume() const noexcept { return 1; }
};

struct Request {
  std::string url;
  int timeout = 0;
};

struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
};

Ready send(Request) { return {}; }
Ready send_all(std::vector<std::string>) { return {}; }
Ready send_named(Named) { return {}; }
Ready plain(int) { return {}; }
template <class F>
Ready blocking(F) {
  return {};
}

Task braced() {
  co_await send(Request{"a", 1});              // flagged
  co_await send({"a", 1});                     // flagged
  co_await send_all({"x", "y"});               // flagged
  int n = co_await send(Request{.url = "b"});  // flagged
  co_await send_named(Named{"c"});             // flagged
  auto inner = []() -> Task {
    co_await send(Request{"d", 2});  // flagged
  };
  inner();
  (void)n;
}

Task named_first() {
  Request r{"a", 1};
  co_await send(std::move(r));
  Named named("c");
  co_await send_named(std::move(named));
  co_await send_named(Named("c"));  // parentheses: the rule is about braces
  co_await plain(int{3});           // a scalar: no object to destroy
  // the lambda's own body is not the co_await's
  co_await blocking([] { return Request{"a", 1}; });
}
