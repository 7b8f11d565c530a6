// The application core's own commands: app info, front-end logging, session and sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/build_info.hpp"
#include "core/command.hpp"
#include "core/record.hpp"

namespace pt {

#if defined(__APPLE__)
// Any build that is not an Apple target reports "linux".
inline constexpr const char* kTargetOs = "macos";
#else
inline constexpr const char* kTargetOs = "linux";
#endif
// The build target's processor by the names the service's update paths use.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kTargetArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kTargetArch = "x86";
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr const char* kTargetArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kTargetArch = "riscv64";
#elif defined(__powerpc64__)
inline constexpr const char* kTargetArch = "powerpc64";
#elif defined(__s390x__)
inline constexpr const char* kTargetArch = "s390x";
#elif defined(__loongarch64)
inline constexpr const char* kTargetArch = "loongarch64";
#else
// A target that none of the checks above match falls back to the processor name from build_info.
inline constexpr const char* kTargetArch = kBuildProcessor;
#endif

// What get_app_info answers; agent_unread starts at zero.
struct AppInfo {
  std::string version;
  std::string platform;
  std::string arch;
  std::string base_url;
  std::uint32_t agent_unread = 0;
};
// Names the record and pairs each JSON key with its member; each key here is spelled like its
// member.
template <>
struct RecordDef<AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  static constexpr auto fields = std::make_tuple(
      field("version", &AppInfo::version), field("platform", &AppInfo::platform), field("arch", &AppInfo::arch),
      field("base_url", &AppInfo::base_url), field("agent_unread", &AppInfo::agent_unread));
};

AppInfo get_app_info(AppState& state, const Environment& environment);
// Registered as set_agent_unread, with the count read from the "count" argument.
void set_agent_unread(AppState& state, std::uint32_t count);
void log_event(const std::string& level, const std::string& message);

// Registered as save_session, taking the "token" and "user" arguments in that order.
void save_session(AppState& state, const std::string& token, const std::string& user);
void clear_session(AppState& state);
// Registered as save_api_key, taking "apiKey" then "email".
void save_api_key(AppState& state, const std::string& api_key, const std::string& email);
// Hooks and texts are taken by value, so the coroutine frame keeps its own copies while it waits.
asio::awaitable<Outcome> auth_login(AppState& state, SharedHooks hooks, std::string email, std::string password);

// ---- browser sign-in ----

struct DesktopAuthStartResponse {
  // ok and the plain strings default to false and empty; the optional fields stay unset until
  // filled.
  bool ok = false;
  std::string challenge_id;
  std::string state;
  std::string connect_url;
  std::optional<std::string> expires_at;
};
struct DesktopAuthUser {
  std::optional<std::string> email;
  std::optional<std::string> user_id;
};
struct DesktopAuthExchangeResponse {
  bool ok = false;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  // Only when user and its email are both present does desktop_auth_exchange store the email.
  std::optional<DesktopAuthUser> user;
};
struct DesktopAuthRefreshResponse {
  bool ok = false;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
};
struct DesktopAuthLogoutResponse {
  bool ok = false;
  // Left optional, separate from ok.
  std::optional<bool> revoked;
};

// The keys of each reply record below are the snake_case names read_reply parses from the
// service's JSON.
template <>
struct RecordDef<DesktopAuthStartResponse> {
  using R = DesktopAuthStartResponse;
  static constexpr std::string_view name = "DesktopAuthStartResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field("challenge_id", &R::challenge_id), field("state", &R::state),
                      field("connect_url", &R::connect_url), field("expires_at", &R::expires_at));
};
template <>
struct RecordDef<DesktopAuthUser> {
  using R = DesktopAuthUser;
  static constexpr std::string_view name = "DesktopAuthUser";
  static constexpr auto fields = std::make_tuple(field("email", &R::email), field("user_id", &R::user_id));
};
template <>
struct RecordDef<DesktopAuthExchangeResponse> {
  using R = DesktopAuthExchangeResponse;
  static constexpr std::string_view name = "DesktopAuthExchangeResponse";
  static constexpr auto fields = std::make_tuple(
      field("ok", &R::ok), field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
      field("token_type", &R::token_type), field("expires_at", &R::expires_at),
      field("refresh_expires_at", &R::refresh_expires_at), field("user", &R::user));
};
template <>
struct RecordDef<DesktopAuthRefreshResponse> {
  using R = DesktopAuthRefreshResponse;
  static constexpr std::string_view name = "DesktopAuthRefreshResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field("access_token", &R::access_token),
                      field("refresh_token", &R::refresh_token), field("token_type", &R::token_type),
                      field("expires_at", &R::expires_at), field("refresh_expires_at", &R::refresh_expires_at));
};
template <>
struct RecordDef<DesktopAuthLogoutResponse> {
  using R = DesktopAuthLogoutResponse;
  static constexpr std::string_view name = "DesktopAuthLogoutResponse";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), field("revoked", &R::revoked));
};

// Reads and writes no AppState: it only starts the challenge and answers the service's record.
asio::awaitable<Outcome> desktop_auth_start(SharedHooks hooks, std::string code_challenge, std::string state_value,
                                            std::string platform, std::string device_name);
// On success stores the access token as the session token, and the user's email when both are
// present.
asio::awaitable<Outcome> desktop_auth_exchange(AppState& state, SharedHooks hooks, std::string challenge_id,
                                               std::string code, std::string code_verifier, std::string platform,
                                               std::string device_name);
// Replaces the session token only if it is still the one held before the request.
asio::awaitable<Outcome> desktop_auth_refresh(AppState& state, SharedHooks hooks, std::string refresh_token);
// Sends the current session token as a bearer; clears token, email and unread count only after a
// successful reply.
asio::awaitable<Outcome> desktop_auth_logout(AppState& state, SharedHooks hooks, std::string refresh_token);

// The file paths a launch's arguments carry after "--loftbin-upload" (program path first).
std::vector<std::string> upload_paths_from_args(const std::vector<std::string>& args);

// Delivers `event` once `delay` has passed, held for the page until it listens for it: a page
// that loads more slowly than the delay would otherwise lose the event (and with it the files
// to upload).
void emit_when_heard(Runtime& runtime, AppHandle& app, std::string event, std::string payload_json,
                     std::chrono::milliseconds delay);

// Each name it adds must be new to the table, or add throws std::logic_error.
void register_core_commands(CommandTable& table);

}  // namespace pt
