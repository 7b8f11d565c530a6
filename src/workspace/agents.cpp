/*
 * Fetches the team's agents with an authenticated GET and answers them as a list; the function is
 * registered as the async command "list_team_agents".
 */
#include "workspace/agents.hpp"

#include "workspace/frame.hpp"

namespace pt {

asio::awaitable<Outcome> list_team_agents(AppState& state, SharedHooks hooks) {
  ServiceRequest request{.method = "GET", .path = "/desktop/agents", .read_body = kTypedBody};
  auto reply = co_await send_service_request(state, std::move(hooks), std::move(request));
  // No token, or a network error, is answered as it is.
  if (failed(reply)) co_return std::get<Outcome>(reply);
  auto agents = typed_reply<DesktopAgentsResponse>(std::get<HttpResponse>(reply));
  if (failed(agents)) co_return std::get<Outcome>(agents);
  // A reply without "agents" answers an empty list.
  co_return Outcome::value(std::get<DesktopAgentsResponse>(agents).agents.value_or(std::vector<DesktopAgent>{}));
}

void register_agent_commands(CommandTable& table) {
  table.add_async("list_team_agents",
                  [](CommandContext& ctx, Args&) { return list_team_agents(ctx.state, ctx.hooks); });
}

}  // namespace pt
