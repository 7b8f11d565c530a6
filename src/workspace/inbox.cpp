/*
 * Submits one item to the agent inbox and turns the service's reply into the command's outcome.
 * submit_to_inbox copies the session token, logs the source URL, sends the payload as JSON through
 * send_with_token, and then maps a 401 or 403 to kNotAuthenticated, any other failed status to a
 * server error, and a success to the parsed InboxSubmitResponse.
 */
#include <fmt/format.h>

#include "core/logging.hpp"
#include "workspace/commands.hpp"

namespace pt {

// Debug style for an optional text: the quoted text inside "Some(...)", or "None" when absent.
std::string debug_optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : "None";
}

asio::awaitable<Outcome> submit_to_inbox(AppState& state, SharedHooks hooks, InboxSubmitPayload payload) {
  auto token = copy_session_token(state);
  // A missing local token gets this longer text; a session the service rejects gets
  // kNotAuthenticated below.
  if (!token) co_return Outcome::error("Not authenticated — call save_api_key first");
  logger().info("Submitting to agent inbox: {}", debug_optional_text(payload.source_url));
  // An expired session's reply is answered at once: its body is never read.
  ServiceRequest request{.method = "POST",
                         .path = "/bridge/inbox",
                         .body_json = to_json_text(payload),
                         .read_body = BodyRead::NotOnAuthFailure};
  auto reply = co_await send_with_token(std::move(hooks), std::move(token), std::move(request));
  if (failed(reply)) co_return std::get<Outcome>(reply);
  const auto& r = std::get<HttpResponse>(reply);
  // The service answers an expired session with 401 or 403.
  if (r.status == 401 || r.status == 403) co_return Outcome::error(std::string(kNotAuthenticated));
  if (!is_success_status(r.status)) {
    // reply_text gives the empty text when the body was not read.
    logger().error("Inbox submit failed ({}): {}", r.status, escape_for_log(reply_text(r)));
    co_return Outcome::error(fmt::format("Server error: HTTP {}", r.status));
  }
  // typed_reply checks the status again and fails with the parse error when the body does not read
  // as InboxSubmitResponse.
  auto created = typed_reply<InboxSubmitResponse>(r);
  if (failed(created)) co_return std::get<Outcome>(created);
  const auto& rec = std::get<InboxSubmitResponse>(created);
  // "?" is logged when the reply carries no id.
  logger().info("Inbox item created: id={}", escape_for_log(rec.id.value_or("?")));
  co_return Outcome::value(rec);
}

}  // namespace pt
