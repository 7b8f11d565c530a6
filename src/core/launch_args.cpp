#include "core/core_commands.hpp"

#include <memory>
#include <utility>

namespace pt {

std::vector<std::string> upload_paths_from_args(const std::vector<std::string>& args) {
  static constexpr std::string_view kFlag = "--loftbin-upload";
  std::vector<std::string> paths;
  bool collecting = false;
  for (const auto& a : args) {
    if (!collecting) {
      collecting = a == kFlag;
      continue;
    }
    if (a == kFlag) continue;
    if (!a.empty() && a[0] == '-') break;
    paths.push_back(a);
  }
  return paths;
}

namespace {

void emit_or_wait(Runtime& runtime, AppHandle& app, std::shared_ptr<const std::pair<std::string, std::string>> event,
                  std::chrono::steady_clock::time_point give_up_at, std::chrono::milliseconds poll) {
  if (app.is_listening(event->first) || std::chrono::steady_clock::now() >= give_up_at) {
    app.emit(event->first, event->second);
    return;
  }
  runtime.run_after(poll, [&runtime, &app, event, give_up_at, poll] { emit_or_wait(runtime, app, event, give_up_at, poll); });
}

}  // namespace

void emit_when_heard(Runtime& runtime, AppHandle& app, std::string event, std::string payload_json,
                     std::chrono::milliseconds delay, std::chrono::milliseconds give_up, std::chrono::milliseconds poll) {
  auto shared = std::make_shared<const std::pair<std::string, std::string>>(std::move(event), std::move(payload_json));
  auto give_up_at = std::chrono::steady_clock::now() + give_up;
  runtime.run_after(delay, [&runtime, &app, shared, give_up_at, poll] { emit_or_wait(runtime, app, shared, give_up_at, poll); });
}

}  // namespace pt
