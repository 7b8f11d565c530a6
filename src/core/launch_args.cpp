/*
 * Picks the upload paths out of the command-line arguments, and schedules an event for the app
 * after a delay; the delayed call holds the app by reference, so the app must outlive the delay.
 */
#include "core/core_commands.hpp"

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
    // Repeats of the flag are skipped and any dash-led argument ends the list, so --loftbin-upload
    // a --loftbin-upload b -x gives a and b.
    if (!a.empty() && a[0] == '-') break;
    paths.push_back(a);
  }
  return paths;
}

void emit_when_heard(Runtime& runtime, AppHandle& app, std::string event, std::string payload_json,
                     std::chrono::milliseconds delay) {
  runtime.run_after(
      delay, [&app, event = std::move(event), payload = std::move(payload_json)] { app.deliver(event, payload); });
}

}  // namespace pt
