/*
 * Shared steps for service commands: reading the session token, sending a request with it to the
 * API address, and turning replies into outcomes. Replies become typed JSON, a unit or value
 * result whose failure prefers the server's own error text, or a feed failure that is logged with
 * a short snippet. Errors carry fixed prefixes: "Network error:", "Parse error:" and "API error:
 * HTTP n".
 */
#include "workspace/frame.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/charset.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace pt {

// Returned by value, so the request holds no reference into the state.
std::optional<std::string> copy_session_token(AppState& state) { return state.session_token.get(); }

Outcome network_error(const HttpError& e) { return Outcome::error("Network error: " + e.description); }
Outcome parse_error() { return Outcome::error("Parse error: " + std::string(kDecodeError)); }
Outcome api_error(long status) { return Outcome::error("API error: HTTP " + std::to_string(status)); }

asio::awaitable<Either<HttpResponse>> send_with_token(SharedHooks hooks, std::optional<std::string> token,
                                                      ServiceRequest request) {
  HttpClient c = request.long_client ? client_long(token, *hooks) : client(token, *hooks);
  HttpRequest req;
  req.method = std::move(request.method);
  req.url = api_url(hooks->environment, request.path);
  req.body = std::move(request.body_json);
  req.timeout_ms = request.timeout_ms;
  req.read_body = request.read_body;
  HttpResult result = co_await c.send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) co_return network_error(*e);
  co_return std::get<HttpResponse>(std::move(result));
}

asio::awaitable<Either<HttpResponse>> send_service_request(AppState& state, SharedHooks hooks, ServiceRequest request,
                                                           std::string_view not_authenticated) {
  auto token = copy_session_token(state);
  // Without a token, nothing is sent and the caller's text is the answer.
  if (!token) co_return Outcome::error(std::string(not_authenticated));
  co_return co_await send_with_token(std::move(hooks), std::move(token), std::move(request));
}

Either<Json> typed_reply_json(const HttpResponse& r) {
  // Status is checked before the body, so a 404 with a JSON body still answers "API error: HTTP
  // 404".
  if (!is_success_status(r.status)) return api_error(r.status);
  if (!r.body_read) return parse_error();
  auto v = parse_json_value(r.body);
  if (!v) return parse_error();
  return std::move(*v);
}

// An unread or unparsable body becomes null rather than an error.
Json body_or_null(const HttpResponse& r) {
  if (!r.body_read) return nullptr;
  auto v = parse_json_value(r.body);
  return v ? std::move(*v) : Json(nullptr);
}

// {"error":"Quota exceeded"} answers "Quota exceeded". {"error":5}, an array or no body answers
// the fixed text.
Outcome action_failure(const HttpResponse& r, std::string_view fixed) {
  Json v = body_or_null(r);
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string()) return Outcome::error(it->get<std::string>());
  }
  return Outcome::error(std::string(fixed));
}

Outcome unit_action(const HttpResponse& r, std::string_view fixed) {
  if (is_success_status(r.status)) return Outcome::null();
  return action_failure(r, fixed);
}

Either<Json> value_action(const HttpResponse& r, std::string_view fixed) {
  if (is_success_status(r.status)) return body_or_null(r);
  return action_failure(r, fixed);
}

std::string reply_text(const HttpResponse& r) {
  return r.body_read ? decode_body_text(r.body, r.content_type) : std::string();
}

// Cut at utf8_prefix_length(text, 160), with "..." added only when text goes past that point.
std::string snippet_of(const std::string& text) {
  constexpr std::size_t kChars = 160;
  if (text.empty()) return "empty response body";
  const std::size_t i = utf8_prefix_length(text, kChars);
  if (i >= text.size()) return text;
  return text.substr(0, i) + "...";
}

std::string reply_snippet(const HttpResponse& r) { return snippet_of(reply_text(r)); }

// log_template must take the status first and the snippet second. fmt::runtime is needed because
// the template is not known at compile time.
Outcome feed_failure(const HttpResponse& r, std::string_view log_template) {
  std::string snippet = reply_snippet(r);
  logger().error(fmt::runtime(log_template), r.status, escape_for_log(snippet));
  return Outcome::error(fmt::format("API error: HTTP {} ({})", r.status, snippet));
}

}  // namespace pt
