// The spine every service command of the workspace and files shares: take the token, build
// the client, send one request, judge the status, read the reply by one of four rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/service.hpp"

namespace pt {

inline constexpr std::string_view kNotAuthenticated = "not_authenticated";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// A service reply, or the error the call ends with.
template <class T>
using Either = std::variant<T, Outcome>;

template <class T>
bool failed(const Either<T>& e) {
  return std::holds_alternative<Outcome>(e);
}

std::optional<std::string> copy_session_token(AppState& state);

Outcome network_error(const HttpError& e);
Outcome parse_error();  // "Parse error: error decoding response body"
Outcome api_error(long status);

struct ServiceRequest {
  std::string method;
  std::string path;                      // identifiers already encoded
  std::optional<std::string> body_json;  // compact JSON text of the body
  bool long_client = false;
  long timeout_ms = 0;  // overrides the client's when set
  BodyRead read_body = BodyRead::Always;
};

// Steps 2 to 7: token (or the command's not-authenticated text), client, one request.
asio::awaitable<Either<HttpResponse>> send_service_request(AppState& state, SharedHooks hooks, ServiceRequest request,
                                                           std::string_view not_authenticated = kNotAuthenticated);
// The same with a token already copied.
asio::awaitable<Either<HttpResponse>> send_with_token(SharedHooks hooks, std::optional<std::string> token,
                                                      ServiceRequest request);

// Typed-reply rule: "API error: HTTP {}" on a failed status (body unread), else the body read
// strictly as T ("Parse error: {}" when it does not read).
template <class T>
Either<T> typed_reply(const HttpResponse& r) {
  if (!is_success_status(r.status)) return api_error(r.status);
  if (!r.body_read) return parse_error();
  auto v = read_text_as<T>(r.body);
  if (!v) return parse_error();
  return std::move(*v);
}
// Typed-reply rule whose record is any JSON value.
Either<Json> typed_reply_json(const HttpResponse& r);

// The body decoded as one JSON value, or null when it is unreadable or not JSON.
Json body_or_null(const HttpResponse& r);
// The failure of the unit- and value-action rules: the reply's `error` text, else `fixed`.
Outcome action_failure(const HttpResponse& r, std::string_view fixed);
// Unit-action rule: null on success (body unread), else action_failure.
Outcome unit_action(const HttpResponse& r, std::string_view fixed);
// Value-action rule: the reply as JSON (null when not JSON) on success, else action_failure.
Either<Json> value_action(const HttpResponse& r, std::string_view fixed);

// The reply's body as text; an unread body is the empty text.
std::string reply_text(const HttpResponse& r);
// The first 160 characters of a text, "..." added when it is longer; "empty response body"
// for the empty text.
std::string snippet_of(const std::string& text);
// The feed-reply rule's snippet of a failed reply.
std::string reply_snippet(const HttpResponse& r);
// Feed-reply rule: typed on success; otherwise logs `log_template` with status and snippet
// and fails with "API error: HTTP {} ({})".
Outcome feed_failure(const HttpResponse& r, std::string_view log_template);
template <class T>
Either<T> feed_reply(const HttpResponse& r, std::string_view log_template) {
  if (!is_success_status(r.status)) return feed_failure(r, log_template);
  return typed_reply<T>(r);
}

// The body rules per reply rule: which replies need their body read.
inline constexpr BodyRead kTypedBody = BodyRead::OnSuccess;
inline constexpr BodyRead kUnitBody = BodyRead::OnFailure;  // failures read `error`
inline constexpr BodyRead kValueBody = BodyRead::Always;
inline constexpr BodyRead kFeedBody = BodyRead::Always;

}  // namespace pt
