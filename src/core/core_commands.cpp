/*
 * Registers the core commands in a CommandTable, most through two helpers that read a fixed list
 * of required text arguments by key, in order, and hand them to a body as a vector indexed like
 * that list. Synchronous bodies are wrapped in CommandBody lambdas. Coroutine bodies go through
 * add_async with the key list and the body pointer as kept values, so each call gets its own
 * copies of both.
 */
#include "core/core_commands.hpp"

namespace pt {
namespace {

// Reads the text arguments `keys`, then runs f with them.
template <class F>
CommandBody with_text_args(std::vector<std::string> keys, F f) {
  // Keys and f are captured by value, so the lambda stays valid after registration; the first
  // missing or mistyped key ends the call with Args' error before f runs.
  return [keys = std::move(keys), f](CommandContext& ctx, Args& a) -> Outcome {
    std::vector<std::string> v(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!a.required(keys[i], v[i])) return a.failure();
    return f(ctx, v);
  };
}

using TextArgsBody = asio::awaitable<Outcome> (*)(CommandContext&, std::vector<std::string>);

// The same for a coroutine body, which receives the texts by value.
asio::awaitable<Outcome> run_with_text_args(CommandContext& ctx, Args& a, std::vector<std::string> keys,
                                            TextArgsBody f) {
  // Sized up front so v[i] lines up with keys[i].
  std::vector<std::string> v(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!a.required(keys[i], v[i])) co_return a.failure();
  // The texts are moved into f's frame, which then owns them across its suspensions.
  co_return co_await f(ctx, std::move(v));
}

void add_with_text_args_async(CommandTable& t, std::string name, std::vector<std::string> keys, TextArgsBody f) {
  // run_with_text_args captures nothing, so it converts to AsyncBodyFunction<vector,
  // TextArgsBody>; keys and f travel as its kept parameters.
  t.add_async(std::move(name), run_with_text_args, std::move(keys), f);
}

}  // namespace

void register_core_commands(CommandTable& t) {
  using M = CommandMode;
  using V = std::vector<std::string>;
  // With keys {"level", "message"}, v[0] is the level and v[1] the message.
  t.add("log_event", M::Sync, with_text_args({"level", "message"}, [](CommandContext&, V& v) {
          log_event(v[0], v[1]);
          return Outcome::null();
        }));
  t.add("get_app_info", M::Sync,
        [](CommandContext& ctx, Args&) { return Outcome::value(get_app_info(ctx.state, ctx.hooks->environment)); });
  t.add("set_agent_unread", M::Sync, [](CommandContext& ctx, Args& a) {
    std::uint32_t count = 0;
    // count is read as a std::uint32_t; a value the reader rejects fails the call with Args'
    // message.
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
  // These lambdas capture nothing, so they convert to TextArgsBody; v is taken by value, as that
  // pointer type requires.
  add_with_text_args_async(t, "auth_login", {"email", "password"},
                           [](CommandContext& ctx, V v) { return auth_login(ctx.state, ctx.hooks, v[0], v[1]); });
  add_with_text_args_async(
      t, "desktop_auth_start", {"codeChallenge", "stateValue", "platform", "deviceName"},
      [](CommandContext& ctx, V v) { return desktop_auth_start(ctx.hooks, v[0], v[1], v[2], v[3]); });
  add_with_text_args_async(t, "desktop_auth_exchange",
                           {"challengeId", "code", "codeVerifier", "platform", "deviceName"},
                           [](CommandContext& ctx, V v) {
                             return desktop_auth_exchange(ctx.state, ctx.hooks, v[0], v[1], v[2], v[3], v[4]);
                           });
  add_with_text_args_async(t, "desktop_auth_refresh", {"refreshToken"},
                           [](CommandContext& ctx, V v) { return desktop_auth_refresh(ctx.state, ctx.hooks, v[0]); });
  add_with_text_args_async(t, "desktop_auth_logout", {"refreshToken"},
                           [](CommandContext& ctx, V v) { return desktop_auth_logout(ctx.state, ctx.hooks, v[0]); });
}

}  // namespace pt
