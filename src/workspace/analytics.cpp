#include "workspace/commands.hpp"

namespace pt {

Outcome track_analytics(AppState& state, const std::string& event_name, const std::optional<Json>& properties) {
  auto token = copy_session_token(state);
  if (!token) return Outcome::null();
  Json body = {{"eventName", event_name},
               {"properties", properties ? *properties : Json::object()},
               {"providers", Json::array({"quorvel"})},
               {"source", "desktop"}};
  // Neither the status nor the body matters: the reply is not waited for beyond its head.
  (void)send_with_token(token, {.method = "POST",
                                .path = "/app/analytics/track",
                                .body_json = dump_json(body),
                                .read_body = BodyRead::Never});
  return Outcome::null();
}

}  // namespace pt
