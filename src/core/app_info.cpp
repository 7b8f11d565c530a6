/*
 * Core commands: a snapshot of the app's info, an update to the unread counter, and forwarding the
 * page's log lines to the logger.
 */
#include "core/core_commands.hpp"
#include "core/logging.hpp"
#include "core/service.hpp"

namespace pt {

AppInfo get_app_info(AppState& state, const Environment& environment) {
  return AppInfo{kAppVersion, kTargetOs, kTargetArch, pt_base_url(environment), state.agent_unread.get()};
}

void set_agent_unread(AppState& state, std::uint32_t count) { state.agent_unread.set(count); }

void log_event(const std::string& level, const std::string& message) {
  auto lvl = spdlog::level::info;
  // Any other level text, including "info" or an unknown word, logs at info.
  if (level == "error")
    lvl = spdlog::level::err;
  else if (level == "warn")
    lvl = spdlog::level::warn;
  else if (level == "debug")
    lvl = spdlog::level::debug;
  logger().log(lvl, "[frontend] {}", escape_for_log(message));
}

}  // namespace pt
