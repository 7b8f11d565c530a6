// What a command body needs: the call's arguments, the shared state, the application handle,
// and one way to answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/app_state.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/runtime.hpp"
#include "core/test_hooks.hpp"

namespace pt {

// A command's answer: a JSON text on success, else one error text.
// The analyser loses an Outcome held in a std::variant (std::get after a check of the
// alternative) and in asio's coroutine frame, and takes its copy for one of garbage:
// NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
struct Outcome {
  bool ok = false;
  std::string text;

  static Outcome value_json(std::string json) { return {true, std::move(json)}; }
  static Outcome null() { return {true, "null"}; }
  static Outcome error(std::string message) { return {false, std::move(message)}; }
  template <class T>
  static Outcome value(const T& v) {
    return {true, to_json_text(v)};
  }
};

// The running application as command bodies see it. Implemented by the desktop framework,
// and by a recorder in tests.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to every listener of the page; callable from any
  // thread. Returns false with a reason when it could not be sent.
  virtual bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) = 0;
  // The same for an event the page must not miss (what a launch hands over): one that the page
  // does not listen for yet is kept and delivered, in order and once, as soon as it does.
  virtual bool deliver(const std::string& event, const std::string& payload_json) { return emit(event, payload_json); }
  // The absolute path of an application resource such as "resources/macos/X.workflow".
  virtual std::optional<std::string> resolve_resource(const std::string& relative, std::string* error = nullptr) = 0;
};

struct CommandContext {
  AppState& state;
  AppHandle& app;
  Runtime& runtime;
  // Shared, so that a task or callback that outlives a call can keep what it reads.
  SharedHooks hooks;
};

// Reads a call's arguments by the bridge's rules. The first failure is kept in error().
class Args {
 public:
  Args(const Json& object, std::string_view command) : object_(object), command_(command) {}

  template <class T>
  bool required(std::string_view key, T& out) {
    if (failed_) return false;
    const Json* v = find(key);
    if (!v) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
      return false;
    }
    if (refused(key, *v)) return false;
    std::string err;
    if (!read_value(*v, ReadContext{}, out, err)) {
      fail(key, err);
      return false;
    }
    return true;
  }

  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) {
    if (failed_) return false;
    const Json* v = find(key);
    if (!v || v->is_null()) {
      out = std::nullopt;
      return true;
    }
    if (refused(key, *v)) return false;
    std::string err;
    T value{};
    if (!read_value(*v, ReadContext{}, value, err)) {
      fail(key, err);
      return false;
    }
    out = std::move(value);
    return true;
  }

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  Outcome failure() const { return Outcome::error(error_); }

 private:
  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  // An argument the reader could not take (nested too deep) fails with the reader's message.
  bool refused(std::string_view key, const Json& v) {
    auto why = argument_refusal(v);
    if (why) fail(key, *why);
    return why.has_value();
  }
  void fail(std::string_view key, const std::string& reason) {
    failed_ = true;
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
  }

  const Json& object_;
  std::string command_;
  bool failed_ = false;
  std::string error_;
};

enum class CommandMode { Sync, Async };

// A command answered on the calling thread.
using CommandBody = std::function<Outcome(CommandContext&, Args&)>;
// A command run as a task on the event loop: a coroutine that never blocks while it waits.
// The context and the arguments outlive it; whatever else it keeps must be taken by value.
// g++ 12 destroys a braced temporary twice when it is an argument inside a co_await
// expression: name such a value first, then co_await the call with std::move of it.
using AsyncCommandBody = std::function<asio::awaitable<Outcome>(CommandContext&, Args&)>;

struct CommandSpec {
  std::string name;
  CommandMode mode;
  CommandBody body;             // Sync
  AsyncCommandBody async_body;  // Async
};

// How a coroutine body is written: a function, or a lambda that captures nothing, of the
// context, the arguments and then, by value, what it keeps.
template <class... Kept>
using AsyncBodyFunction = asio::awaitable<Outcome> (*)(CommandContext&, Args&, Kept...);

// The commands a library offers; the dispatcher gathers them into one table.
class CommandTable {
 public:
  void add(std::string name, CommandMode mode, CommandBody body);  // mode must be Sync
  // `kept` is stored with the command and handed to every call as a copy, which the body's
  // frame then owns: there is no capture that could dangle.
  template <class F, class... Kept>
  void add_async(std::string name, F body, Kept... kept) {
    static_assert(std::is_convertible_v<F, AsyncBodyFunction<Kept...>>,
                  "a coroutine body captures nothing: what it keeps follows as parameters, by value");
    AsyncBodyFunction<Kept...> run = body;
    add_async_body(std::move(name), [run, kept...](CommandContext& ctx, Args& a) { return run(ctx, a, kept...); });
  }
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add_async_body(std::string name, AsyncCommandBody body);
  std::unordered_map<std::string, CommandSpec> commands_;
};

}  // namespace pt
