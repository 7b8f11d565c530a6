#include <fmt/format.h>

#include "core/logging.hpp"
#include "workspace/commands.hpp"

namespace pt {
std::string debug_optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + log_quoted(*s) + ")" : "None";
}

Outcome submit_to_inbox(AppState& state, const InboxSubmitPayload& payload) {
  auto token = copy_session_token(state);
  if (!token) return Outcome::error("Not authenticated — call save_api_key first");
  logger().info("Submitting to agent inbox: {}", debug_optional_text(payload.source_url));
  auto reply = send_with_token(token, {.method = "POST", .path = "/bridge/inbox", .body_json = to_json_text(payload)});
  if (failed(reply)) return std::get<Outcome>(reply);
  const auto& r = std::get<HttpResponse>(reply);
  // The service answers an expired session with 401 or 403.
  if (r.status == 401 || r.status == 403) return Outcome::error(std::string(kNotAuthenticated));
  if (!is_success_status(r.status)) {
    logger().error("Inbox submit failed ({}): {}", r.status, reply_text(r));
    return Outcome::error(fmt::format("Server error: HTTP {}", r.status));
  }
  auto created = typed_reply<InboxSubmitResponse>(r);
  if (failed(created)) return std::get<Outcome>(created);
  const auto& rec = std::get<InboxSubmitResponse>(created);
  logger().info("Inbox item created: id={}", rec.id.value_or("?"));
  return Outcome::value(rec);
}

}  // namespace pt
