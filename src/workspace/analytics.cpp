#include "workspace/commands.hpp"

namespace pt {

asio::awaitable<Outcome> track_analytics(AppState& state, SharedHooks hooks, std::string event_name,
                                         std::optional<Json> properties) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::null();
  Json body = {{"eventName", event_name},
               {"properties", properties ? *properties : Json::object()},
               {"providers", Json::array({"quorvel"})},
               {"source", "desktop"}};
  // Neither the status nor the body matters: the reply is not waited for beyond its head.
  ServiceRequest request{
      .method = "POST", .path = "/app/analytics/track", .body_json = dump_json(body), .read_body = BodyRead::Never};
  (void)co_await send_with_token(std::move(hooks), std::move(token), std::move(request));
  co_return Outcome::null();
}

}  // namespace pt
