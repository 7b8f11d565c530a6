// The dispatcher's argument reader. The input is the JSON argument object of one call, read as
// the bridge reads it (a text that is not JSON is passed as a JSON string). Properties: a
// member nested too deep fails every read of its key with the reader's message; each other
// key reads as a text, boolean, unsigned 32-bit count, signed 64-bit integer, number, list of
// texts or any value exactly when the value has that JSON type and range; an optional key
// that is absent or null is absent;
// every refusal has the bridge's wording and names the first key that failed; and the sync
// commands that keep what they read (the unread count, the session) keep exactly that.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/core_commands.hpp"
#include "core/runtime.hpp"
#include "fuzz_support.hpp"
#include "main/dispatch.hpp"

namespace {

using pt::Json;

class NoApp : public pt::AppHandle {
 public:
  bool emit(const std::string&, const std::string&, std::string*) override { return true; }
  std::optional<std::string> resolve_resource(const std::string&, std::string*) override { return std::nullopt; }
};

template <class T>
bool has_type(const Json& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.is_string();
  else if constexpr (std::is_same_v<T, bool>)
    return v.is_boolean();
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
           (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
            v.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()));
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return (v.is_number_integer() && !v.is_number_unsigned()) ||
           (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  else if constexpr (std::is_same_v<T, double>)
    return v.is_number();
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string()) return false;
    return true;
  } else
    return true;  // Json
}

template <class T>
bool same_value(const T& got, const Json& v) {
  if constexpr (std::is_same_v<T, double>)
    return got == v.get<double>();
  else if constexpr (std::is_same_v<T, Json>)
    return got == v;
  else
    return got == v.get<T>();
}

std::string prefix(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

template <class T>
void probe(const Json& args, const std::string& key) {
  const std::string command = "fuzzed_command";
  const Json* v = args.is_object() && args.contains(key) ? &args.at(key) : nullptr;

  pt::Args required(args, command);
  T out{};
  const bool ok = required.required(key, out);
  const auto refusal = v ? pt::argument_refusal(*v) : std::nullopt;
  if (refusal) {
    PT_FUZZ_CHECK(!ok && required.error() == prefix(key, command) + *refusal,
                  "an argument nested too deep is not refused with the reader's message");
    pt::Args optional(args, command);
    std::optional<T> maybe;
    PT_FUZZ_CHECK(!optional.optional(key, maybe) && optional.error() == required.error(),
                  "an optional argument nested too deep is not refused with the reader's message");
    return;
  }
  if (!v) {
    PT_FUZZ_CHECK(
        !ok && required.error() == prefix(key, command) + "command " + command + " missing required key " + key,
        "a missing required key is not refused in the bridge's words");
  } else if (has_type<T>(*v)) {
    PT_FUZZ_CHECK(ok && required.ok(), "a value of the right type was refused");
    PT_FUZZ_CHECK(same_value(out, *v), "a value read is not the value given");
  } else {
    PT_FUZZ_CHECK(!ok && !required.ok(), "a value of the wrong type was read");
    PT_FUZZ_CHECK(
        required.error().rfind(prefix(key, command), 0) == 0 && required.error().size() > prefix(key, command).size(),
        "a wrong type is not refused in the bridge's words");
  }
  // The first failure decides: later reads fail too and keep its text.
  if (!ok) {
    const std::string first = required.error();
    std::string other;
    PT_FUZZ_CHECK(!required.required("another", other) && required.error() == first,
                  "a later read replaced the first failure");
  }

  pt::Args optional(args, command);
  std::optional<T> maybe;
  const bool opt_ok = optional.optional(key, maybe);
  if (!v || v->is_null()) {
    PT_FUZZ_CHECK(opt_ok && !maybe, "an absent or null optional key is not absent");
  } else if (has_type<T>(*v)) {
    PT_FUZZ_CHECK(opt_ok && maybe && same_value(*maybe, *v), "an optional value of the right type was not read");
  } else {
    PT_FUZZ_CHECK(!opt_ok && optional.error().rfind(prefix(key, command), 0) == 0,
                  "an optional of the wrong type was read");
  }
}

pt::Outcome call(pt::CommandContext& ctx, const std::string& name, const Json& args) {
  pt::Outcome answer = pt::Outcome::error("<no answer>");
  const bool handled = pt::dispatch_command(ctx, name, args, [&](pt::Outcome o) { answer = std::move(o); });
  PT_FUZZ_CHECK(handled, "a sync command was not found");
  return answer;
}

void check_commands(const Json& args) {
  static pt::Runtime runtime(1);
  static NoApp app;
  static const auto hooks = std::make_shared<const pt::TestHooks>();
  pt::AppState state;
  pt::CommandContext ctx{state, app, runtime, hooks};

  const pt::Outcome unread = call(ctx, "set_agent_unread", args);
  const bool count_ok = args.is_object() && args.contains("count") && has_type<std::uint32_t>(args["count"]);
  PT_FUZZ_CHECK(unread.ok == count_ok, "set_agent_unread's reading of `count` is wrong");
  if (count_ok) {
    PT_FUZZ_CHECK(state.agent_unread.get() == args["count"].get<std::uint32_t>(),
                  "the unread count kept is not the one given");
  } else {
    PT_FUZZ_CHECK(unread.text.rfind(prefix("count", "set_agent_unread"), 0) == 0,
                  "set_agent_unread refused in other words");
  }

  const pt::Outcome session = call(ctx, "save_session", args);
  auto text_at = [&](const char* key) { return args.is_object() && args.contains(key) && args[key].is_string(); };
  PT_FUZZ_CHECK(session.ok == (text_at("token") && text_at("user")), "save_session's reading of its texts is wrong");
  if (session.ok) {
    PT_FUZZ_CHECK(state.session_token.get() == args["token"].get<std::string>(), "the token kept is not the one given");
  } else {
    const char* first = text_at("token") ? "user" : "token";
    PT_FUZZ_CHECK(session.text.rfind(prefix(first, "save_session"), 0) == 0,
                  "save_session does not name its first bad key");
    PT_FUZZ_CHECK(!state.session_token.get(), "a refused save_session changed the session");
  }

  const pt::Outcome info = call(ctx, "get_app_info", args);
  PT_FUZZ_CHECK(info.ok, "get_app_info refused its arguments");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pt::fuzz::as_text(data, size);
  // As the bridge reads the page's text; one that does not read at all stands as a string.
  Json args = pt::parse_call_arguments(text);
  if (args == Json::object() && !pt::parse_json_value(text)) args = Json(std::string(text));

  std::vector<std::string> keys{"count", "absent"};
  if (args.is_object()) {
    std::size_t n = 0;
    for (const auto& [k, _] : args.items())
      if (n++ < 4) keys.push_back(k);
  }
  for (const auto& key : keys) {
    probe<std::string>(args, key);
    probe<bool>(args, key);
    probe<std::uint32_t>(args, key);
    probe<std::int64_t>(args, key);
    probe<double>(args, key);
    probe<std::vector<std::string>>(args, key);
    probe<Json>(args, key);
  }
  if (text.size() < 4096) check_commands(args);
  return 0;
}
