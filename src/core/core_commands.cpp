#include "core/core_commands.hpp"

namespace pt {
namespace {

template <class F>
CommandBody with_text_args(std::vector<std::string> keys, F f) {
  return [keys = std::move(keys), f](CommandContext& ctx, Args& a) -> Outcome {
    std::vector<std::string> v(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!a.required(keys[i], v[i])) return a.failure();
    return f(ctx, v);
  };
}

}  // namespace

void register_core_commands(CommandTable& t) {
  using M = CommandMode;
  using V = std::vector<std::string>;
  t.add("log_event", M::Sync, with_text_args({"level", "message"}, [](CommandContext&, V& v) {
          log_event(v[0], v[1]);
          return Outcome::null();
        }));
  t.add("get_app_info", M::Sync,
        [](CommandContext& ctx, Args&) { return Outcome::value(get_app_info(ctx.state)); });
  t.add("set_agent_unread", M::Sync, [](CommandContext& ctx, Args& a) {
    std::uint32_t count = 0;
    if (!a.required("count", count)) return a.failure();
    set_agent_unread(ctx.state, count);
    return Outcome::null();
  });
  t.add("save_session", M::Sync, with_text_args({"token", "user"}, [](CommandContext& ctx, V& v) {
          save_session(ctx.state, v[0], v[1]);
          return Outcome::null();
        }));
  t.add("clear_session", M::Sync, [](CommandContext& ctx, Args&) {
    clear_session(ctx.state);
    return Outcome::null();
  });
  t.add("save_api_key", M::Sync, with_text_args({"apiKey", "email"}, [](CommandContext& ctx, V& v) {
          save_api_key(ctx.state, v[0], v[1]);
          return Outcome::null();
        }));
  t.add("auth_login", M::Async, with_text_args({"email", "password"}, [](CommandContext& ctx, V& v) {
          return auth_login(ctx.state, v[0], v[1]);
        }));
  t.add("desktop_auth_start", M::Async,
        with_text_args({"codeChallenge", "stateValue", "platform", "deviceName"},
                       [](CommandContext&, V& v) { return desktop_auth_start(v[0], v[1], v[2], v[3]); }));
  t.add("desktop_auth_exchange", M::Async,
        with_text_args({"challengeId", "code", "codeVerifier", "platform", "deviceName"},
                       [](CommandContext& ctx, V& v) {
                         return desktop_auth_exchange(ctx.state, v[0], v[1], v[2], v[3], v[4]);
                       }));
  t.add("desktop_auth_refresh", M::Async, with_text_args({"refreshToken"}, [](CommandContext& ctx, V& v) {
          return desktop_auth_refresh(ctx.state, v[0]);
        }));
  t.add("desktop_auth_logout", M::Async, with_text_args({"refreshToken"}, [](CommandContext& ctx, V& v) {
          return desktop_auth_logout(ctx.state, v[0]);
        }));
}

}  // namespace pt
