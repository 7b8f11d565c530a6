#include "workspace/agents.hpp"

#include "workspace/frame.hpp"

namespace pt {

Outcome list_team_agents(AppState& state) {
  auto reply = send_service_request(state, {.method = "GET", .path = "/desktop/agents", .read_body = kTypedBody});
  if (failed(reply)) return std::get<Outcome>(reply);
  auto agents = typed_reply<DesktopAgentsResponse>(std::get<HttpResponse>(reply));
  if (failed(agents)) return std::get<Outcome>(agents);
  return Outcome::value(std::get<DesktopAgentsResponse>(agents).agents.value_or(std::vector<DesktopAgent>{}));
}

void register_agent_commands(CommandTable& table) {
  table.add("list_team_agents", CommandMode::Async,
            [](CommandContext& ctx, Args&) { return list_team_agents(ctx.state); });
}

}  // namespace pt
