/*
 * Keeps the signed-in session in AppState. Saving a session and saving an API key both set the
 * token and email; clearing also resets the unread count. auth_login posts the email and password,
 * and only when a success reply carries a string credential does it store that credential and the
 * email and return the token. Every other failure of the service gives one fixed message.
 */
#include "core/core_commands.hpp"
#include "core/logging.hpp"
#include "core/service.hpp"

namespace pt {
namespace {
constexpr const char* kLoginUnsupported =
    "Login not supported in native app. Please use save_api_key with your consumer API key.";
}

void save_session(AppState& state, const std::string& token, const std::string& user) {
  state.session_token.set(token);
  state.session_email.set(user);
}

void clear_session(AppState& state) {
  state.session_token.set(std::nullopt);
  state.session_email.set(std::nullopt);
  // Clearing also zeroes the unread count, so nothing of the signed-out session stays counted.
  state.agent_unread.set(0);
  logger().info("Session cleared");
}

void save_api_key(AppState& state, const std::string& api_key, const std::string& email) {
  state.session_token.set(api_key);
  state.session_email.set(email);
  logger().info("API key saved for {}", escape_for_log(email));
}

asio::awaitable<Outcome> auth_login(AppState& state, SharedHooks hooks, std::string email, std::string password) {
  OrderedJson body = OrderedJson::object();
  body["email"] = email;
  body["password"] = password;
  HttpRequest req;
  req.method = "POST";
  req.url = api_url(hooks->environment, "/app/login");
  req.headers = {{"content-type", "application/json"}};
  req.body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  req.read_body = BodyRead::OnSuccess;
  // A plain client sends only the content-type set above. Its time-out of 0 stays 0 even under an
  // override.
  HttpResult result = co_await plain_client(*hooks, 0).send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) co_return Outcome::error("Network error: " + e->description);
  const auto& r = std::get<HttpResponse>(result);
  // Any non-success status gives the same fixed message; the status itself is not reported.
  if (!is_success_status(r.status)) co_return Outcome::error(kLoginUnsupported);
  // An unread body, or one that is not valid JSON, becomes null and so fails the check below.
  Json reply = r.body_read ? parse_json_value(r.body).value_or(Json(nullptr)) : Json(nullptr);
  const Json* credential = nullptr;
  if (reply.is_object()) {
    // "token" wins whenever present: a non-string "token" fails even if "api_key" is a string.
    if (auto it = reply.find("token"); it != reply.end())
      credential = &*it;
    else if (auto it2 = reply.find("api_key"); it2 != reply.end())
      credential = &*it2;
  }
  if (!credential || !credential->is_string()) co_return Outcome::error(kLoginUnsupported);
  std::string token = credential->get<std::string>();
  // State changes only after the credential has been checked, so a failed login leaves the old
  // session.
  state.session_token.set(token);
  state.session_email.set(email);
  logger().info("Login successful for {}", escape_for_log(email));
  co_return Outcome::value(token);
}

}  // namespace pt
