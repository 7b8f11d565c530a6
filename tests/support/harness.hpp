// Drives commands through dispatch_command as the page does, against a fake service.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/service.hpp"
#include "core/test_hooks.hpp"
#include "main/dispatch.hpp"

namespace pt::test {

struct EmittedEvent {
  std::string name;
  Json payload;
};

// Records emitted events; resources resolve under a folder the test chooses.
class RecordingApp : public AppHandle {
 public:
  bool emit(const std::string& event, const std::string& payload_json, std::string* = nullptr) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, Json::parse(payload_json)});
    return true;
  }
  std::optional<std::string> resolve_resource(const std::string& relative, std::string* error = nullptr) override {
    if (resource_root.empty()) {
      if (error) *error = "no resource folder";
      return std::nullopt;
    }
    return resource_root + "/" + relative;
  }
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string resource_root;

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

// An environment with only the variables a test gives (HOME and the rest unset unless given).
inline Environment fake_environment(std::vector<std::pair<std::string, std::string>> vars, std::string temp = "/tmp") {
  Environment e;
  e.get = [vars](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : vars)
      if (k == name) return v;
    return std::nullopt;
  };
  e.passwd_home = [] { return std::optional<std::string>(); };
  e.temp_dir = [temp] { return temp; };
  e.executable = [] { return std::optional<std::string>(); };
  return e;
}

// Log lines kept in memory; read under the sink's own lock, since any thread may be writing.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Keeps the log in memory for the test to read.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) {
    sink_ = std::make_shared<MemorySink>();
    init_logging(sink_, level);
  }
  // Hand the log back to standard error before the sink goes.
  ~LogCapture() {
    init_logging(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never), spdlog::level::info);
  }
  std::string text() { return sink_->text(); }

 private:
  std::shared_ptr<MemorySink> sink_;
};

// The hooks start with an environment of the service's URL and `more_env` alone; a test fills
// in the rest (or replaces them) before the calls that should see them.
class Harness {
 public:
  explicit Harness(std::string base_url, std::vector<std::pair<std::string, std::string>> more_env = {})
      : runtime_(2), hooks_(std::make_shared<TestHooks>()), ctx_{state, app, runtime_, hooks_} {
    more_env.emplace_back("DESKTOP_PT_BASE_URL", std::move(base_url));
    hooks_->environment = fake_environment(std::move(more_env));
  }
  ~Harness() {
    state.watcher.set(nullptr);  // its notifier thread schedules on the runtime: stop it first
    runtime_.shutdown();
  }

  struct Answer {
    bool handled = false;
    bool ok = false;
    std::string text;
    Json json() const { return Json::parse(text); }
  };

  // Calls a command and waits for its answer.
  Answer call(const std::string& name, const Json& args = Json::object(),
              std::chrono::seconds wait = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    bool handled = dispatch_command(ctx_, name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
    if (!handled) return {false, false, command_not_found(name)};
    if (future.wait_for(wait) != std::future_status::ready) return {true, false, "<no answer>"};
    Outcome o = future.get();
    return {true, o.ok, o.text};
  }

  // Calls a command without waiting; the future holds its answer.
  std::future<Outcome> start(const std::string& name, const Json& args = Json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    if (!dispatch_command(ctx_, name, args, [promise](Outcome o) { promise->set_value(std::move(o)); }))
      promise->set_value(Outcome::error(command_not_found(name)));
    return future;
  }

  void sign_in(const std::string& token = "tok-123") { state.session_token.set(token); }

  AppState state;
  RecordingApp app;
  Runtime& runtime() { return runtime_; }
  CommandContext& context() { return ctx_; }
  TestHooks& hooks() { return *hooks_; }

 private:
  Runtime runtime_;
  std::shared_ptr<TestHooks> hooks_;
  CommandContext ctx_;
};

}  // namespace pt::test
