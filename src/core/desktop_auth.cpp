#include <fmt/format.h>

#include "core/core_commands.hpp"
#include "core/service.hpp"

namespace pt {
namespace {

// One request of the sign-in: a plain client (no program headers), 15 s, POST with JSON.
// Answers the reply, or the error the command ends with.
std::variant<HttpResponse, Outcome> sign_in_request(const std::string& path, const Json& body,
                                                    std::string_view failed_prefix,
                                                    const std::optional<std::string>& bearer = std::nullopt) {
  HttpRequest req;
  req.method = "POST";
  req.url = pt_base_url() + path;
  req.headers = {{"content-type", "application/json"}};
  if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer});
  req.body = dump_json(body);  // keys leave in byte order
  req.timeout_ms = effective_timeout_ms(kClientTimeoutMs);
  HttpResult result = http_send(req);
  if (auto* e = std::get_if<HttpError>(&result)) return Outcome::error("Network error: " + e->description);
  auto& r = std::get<HttpResponse>(result);
  if (!is_success_status(r.status)) {
    std::string text = r.body_read ? r.body : std::string();
    return Outcome::error(fmt::format("{} failed: HTTP {} ({})", failed_prefix, r.status, text));
  }
  if (!r.body_read) return Outcome::error("Parse error: error decoding response body");
  return std::move(r);
}

template <class T>
std::variant<T, Outcome> read_reply(const std::variant<HttpResponse, Outcome>& reply) {
  if (auto* o = std::get_if<Outcome>(&reply)) return *o;
  auto rec = read_text_as<T>(std::get<HttpResponse>(reply).body);
  if (!rec) return Outcome::error("Parse error: error decoding response body");
  return std::move(*rec);
}

}  // namespace

Outcome desktop_auth_start(const std::string& code_challenge, const std::string& state_value,
                           const std::string& platform, const std::string& device_name) {
  Json body = {{"app_base_url", pt_base_url()}, {"code_challenge", code_challenge},
               {"device_name", device_name},    {"platform", platform},
               {"redirect_uri", "plumtrax://auth/callback"}, {"state", state_value}};
  auto rec = read_reply<DesktopAuthStartResponse>(
      sign_in_request("/app/auth/desktop/start", body, "Desktop auth start"));
  if (auto* o = std::get_if<Outcome>(&rec)) return *o;
  return Outcome::value(std::get<DesktopAuthStartResponse>(rec));
}

Outcome desktop_auth_exchange(AppState& state, const std::string& challenge_id, const std::string& code,
                              const std::string& code_verifier, const std::string& platform,
                              const std::string& device_name) {
  Json body = {{"challenge_id", challenge_id}, {"code", code}, {"code_verifier", code_verifier},
               {"device_name", device_name},   {"platform", platform}};
  auto rec = read_reply<DesktopAuthExchangeResponse>(
      sign_in_request("/app/auth/desktop/exchange", body, "Desktop auth exchange"));
  if (auto* o = std::get_if<Outcome>(&rec)) return *o;
  const auto& r = std::get<DesktopAuthExchangeResponse>(rec);
  state.session_token.set(r.access_token);
  if (r.user && r.user->email) state.session_email.set(*r.user->email);
  return Outcome::value(r);
}

Outcome desktop_auth_refresh(AppState& state, const std::string& refresh_token) {
  Json body = {{"refresh_token", refresh_token}};
  auto rec = read_reply<DesktopAuthRefreshResponse>(
      sign_in_request("/app/auth/desktop/refresh", body, "Desktop auth refresh"));
  if (auto* o = std::get_if<Outcome>(&rec)) return *o;
  const auto& r = std::get<DesktopAuthRefreshResponse>(rec);
  state.session_token.set(r.access_token);
  return Outcome::value(r);
}

Outcome desktop_auth_logout(AppState& state, const std::string& refresh_token) {
  auto token = state.session_token.get();
  Json body = {{"refresh_token", refresh_token}};
  auto rec = read_reply<DesktopAuthLogoutResponse>(
      sign_in_request("/app/auth/desktop/logout", body, "Desktop auth logout", token));
  if (auto* o = std::get_if<Outcome>(&rec)) return *o;
  state.session_token.set(std::nullopt);
  state.session_email.set(std::nullopt);
  state.agent_unread.set(0);
  return Outcome::value(std::get<DesktopAuthLogoutResponse>(rec));
}

}  // namespace pt
