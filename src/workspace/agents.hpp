/*
 * Declares the records of the agents reply and their RecordDef tables, each of which pairs a JSON
 * key with a member. In DesktopAgent, id is the only member that is not optional. In
 * DesktopAgentsResponse, ok is plain and agents is optional.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/record.hpp"

namespace pt {

struct DesktopAgent {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> bot_username;
  std::optional<std::string> status;
  std::optional<std::string> setup_step;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_nickname;
  std::optional<std::vector<std::string>> role_slugs;
  std::optional<std::string> functionality_descriptor;
};

struct DesktopAgentsResponse {
  bool ok = false;
  std::optional<std::vector<DesktopAgent>> agents;
};

// Each JSON key is spelled exactly like its member, role_slugs being the one list.
template <>
struct RecordDef<DesktopAgent> {
  static constexpr std::string_view name = "DesktopAgent";
  static constexpr auto fields = std::make_tuple(
      field("id", &DesktopAgent::id), field("display_name", &DesktopAgent::display_name),
      field("bot_username", &DesktopAgent::bot_username), field("status", &DesktopAgent::status),
      field("setup_step", &DesktopAgent::setup_step), field("agent_id", &DesktopAgent::agent_id),
      field("agent_nickname", &DesktopAgent::agent_nickname), field("role_slugs", &DesktopAgent::role_slugs),
      field("functionality_descriptor", &DesktopAgent::functionality_descriptor));
};

template <>
struct RecordDef<DesktopAgentsResponse> {
  static constexpr std::string_view name = "DesktopAgentsResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &DesktopAgentsResponse::ok), field("agents", &DesktopAgentsResponse::agents));
};

asio::awaitable<Outcome> list_team_agents(AppState& state, SharedHooks hooks);

void register_agent_commands(CommandTable& table);

}  // namespace pt
