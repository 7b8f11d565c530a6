/*
 * Implements the browser sign-in commands as coroutines that each build a JSON body, send it
 * through sign_in_request and parse the reply into a record with read_reply. A network, status or
 * parse failure comes back as an error Outcome before any state changes. Exchange stores the new
 * access token and, when given, the email; refresh replaces the token only if it is unchanged
 * since before the request; logout clears the session only after the service answers with success.
 */
#include <fmt/format.h>

#include "core/core_commands.hpp"
#include "core/service.hpp"

namespace pt {
namespace {

// One request of the sign-in: a plain client (no program headers), 15 s, POST with JSON.
// Answers the reply, or the error the command ends with.
asio::awaitable<std::variant<HttpResponse, Outcome>> sign_in_request(SharedHooks hooks, std::string path, Json body,
                                                                     std::string_view failed_prefix,
                                                                     std::optional<std::string> bearer = std::nullopt) {
  HttpRequest req;
  req.method = "POST";
  req.url = api_url(hooks->environment, path);
  req.headers = {{"content-type", "application/json"}};
  // Only logout passes a bearer, the session token it held before sending.
  if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer});
  req.body = dump_json(body);  // keys leave in byte order
  // Taken through plain_client with kClientTimeoutMs, so no program headers are added.
  HttpResult result = co_await plain_client(*hooks, kClientTimeoutMs).send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) co_return Outcome::error("Network error: " + e->description);
  auto& r = std::get<HttpResponse>(result);
  // A non-success status reports the body text when it was read, e.g. "Desktop auth start failed:
  // HTTP 400 (...)".
  if (!is_success_status(r.status)) {
    std::string text = r.body_read ? r.body : std::string();
    co_return Outcome::error(fmt::format("{} failed: HTTP {} ({})", failed_prefix, r.status, text));
  }
  // A success whose body could not be read is treated as a parse failure, like a malformed body.
  if (!r.body_read) co_return Outcome::error("Parse error: error decoding response body");
  co_return std::move(r);
}

template <class T>
std::variant<T, Outcome> read_reply(const std::variant<HttpResponse, Outcome>& reply) {
  // An error from the request passes through unchanged, so every caller checks a single variant.
  if (auto* o = std::get_if<Outcome>(&reply)) return *o;
  auto rec = read_text_as<T>(std::get<HttpResponse>(reply).body);
  if (!rec) return Outcome::error("Parse error: error decoding response body");
  return std::move(*rec);
}

}  // namespace

asio::awaitable<Outcome> desktop_auth_start(SharedHooks hooks, std::string code_challenge, std::string state_value,
                                            std::string platform, std::string device_name) {
  // The redirect URI is fixed; the other values are the caller's texts and the environment's base
  // URL.
  Json body = {{"app_base_url", pt_base_url(hooks->environment)},
               {"code_challenge", code_challenge},
               {"device_name", device_name},
               {"platform", platform},
               {"redirect_uri", "plumtrax://auth/callback"},
               {"state", state_value}};
  auto rec = read_reply<DesktopAuthStartResponse>(
      co_await sign_in_request(hooks, "/app/auth/desktop/start", std::move(body), "Desktop auth start"));
  if (auto* o = std::get_if<Outcome>(&rec)) co_return *o;
  co_return Outcome::value(std::get<DesktopAuthStartResponse>(rec));
}

asio::awaitable<Outcome> desktop_auth_exchange(AppState& state, SharedHooks hooks, std::string challenge_id,
                                               std::string code, std::string code_verifier, std::string platform,
                                               std::string device_name) {
  Json body = {{"challenge_id", challenge_id},
               {"code", code},
               {"code_verifier", code_verifier},
               {"device_name", device_name},
               {"platform", platform}};
  auto rec = read_reply<DesktopAuthExchangeResponse>(
      co_await sign_in_request(hooks, "/app/auth/desktop/exchange", std::move(body), "Desktop auth exchange"));
  if (auto* o = std::get_if<Outcome>(&rec)) co_return *o;
  const auto& r = std::get<DesktopAuthExchangeResponse>(rec);
  // Written only after a record parsed, so a failed exchange keeps the previous session.
  state.session_token.set(r.access_token);
  // The email is kept only when the reply holds both a user and its email; otherwise the stored
  // one stays.
  if (r.user && r.user->email) state.session_email.set(*r.user->email);
  co_return Outcome::value(r);
}

asio::awaitable<Outcome> desktop_auth_refresh(AppState& state, SharedHooks hooks, std::string refresh_token) {
  // The session this renews. One that a sign-out or a newer sign-in replaced meanwhile stays
  // replaced: a late refresh must not bring an ended session back.
  const auto renewed = state.session_token.get();
  Json body = {{"refresh_token", refresh_token}};
  auto rec = read_reply<DesktopAuthRefreshResponse>(
      co_await sign_in_request(hooks, "/app/auth/desktop/refresh", std::move(body), "Desktop auth refresh"));
  if (auto* o = std::get_if<Outcome>(&rec)) co_return *o;
  const auto& r = std::get<DesktopAuthRefreshResponse>(rec);
  // The comparison and the assignment run inside one with call; e.g. if logout set the token to
  // nullopt meanwhile, held no longer equals renewed and stays nullopt.
  state.session_token.with([&](std::optional<std::string>& held) {
    if (held == renewed) held = r.access_token;
  });
  co_return Outcome::value(r);
}

asio::awaitable<Outcome> desktop_auth_logout(AppState& state, SharedHooks hooks, std::string refresh_token) {
  // Read before the request so the sign-out is authorised with the session being ended.
  auto token = state.session_token.get();
  Json body = {{"refresh_token", refresh_token}};
  auto rec = read_reply<DesktopAuthLogoutResponse>(
      co_await sign_in_request(hooks, "/app/auth/desktop/logout", std::move(body), "Desktop auth logout", token));
  if (auto* o = std::get_if<Outcome>(&rec)) co_return *o;
  // A failed logout returns early above, leaving the session, email and unread count as they were.
  state.session_token.set(std::nullopt);
  state.session_email.set(std::nullopt);
  state.agent_unread.set(0);
  co_return Outcome::value(std::get<DesktopAuthLogoutResponse>(rec));
}

}  // namespace pt
