#include "core/core_commands.hpp"

namespace pt {
namespace {

// Reads the text arguments `keys`, then runs f with them.
template <class F>
CommandBody with_text_args(std::vector<std::string> keys, F f) {
  return [keys = std::move(keys), f](CommandContext& ctx, Args& a) -> Outcome {
    std::vector<std::string> v(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!a.required(keys[i], v[i])) return a.failure();
    return f(ctx, v);
  };
}

// The same for a coroutine body, which receives the texts by value.
template <class F>
AsyncCommandBody with_text_args_async(std::vector<std::string> keys, F f) {
  return [keys = std::move(keys), f](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::vector<std::string> v(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!a.required(keys[i], v[i])) co_return a.failure();
    co_return co_await f(ctx, std::move(v));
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
  t.add_async("auth_login", with_text_args_async({"email", "password"}, [](CommandContext& ctx, V v) {
                return auth_login(ctx.state, v[0], v[1]);
              }));
  t.add_async("desktop_auth_start",
              with_text_args_async({"codeChallenge", "stateValue", "platform", "deviceName"},
                                   [](CommandContext&, V v) { return desktop_auth_start(v[0], v[1], v[2], v[3]); }));
  t.add_async("desktop_auth_exchange",
              with_text_args_async({"challengeId", "code", "codeVerifier", "platform", "deviceName"},
                                   [](CommandContext& ctx, V v) {
                                     return desktop_auth_exchange(ctx.state, v[0], v[1], v[2], v[3], v[4]);
                                   }));
  t.add_async("desktop_auth_refresh", with_text_args_async({"refreshToken"}, [](CommandContext& ctx, V v) {
                return desktop_auth_refresh(ctx.state, v[0]);
              }));
  t.add_async("desktop_auth_logout", with_text_args_async({"refreshToken"}, [](CommandContext& ctx, V v) {
                return desktop_auth_logout(ctx.state, v[0]);
              }));
}

}  // namespace pt
