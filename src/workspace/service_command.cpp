/*
 * Runs service commands that are described as table rows. add_service_commands registers each row
 * by pointer. run_service_command then reads the path arguments the template names, builds the
 * body, copies the token, fills the path with encoded values, sends one request and hands the
 * reply to the row's rule. The generic unit, value and JSON rules are defined here too.
 */
#include "workspace/service_command.hpp"

#include "core/percent.hpp"

namespace pt {

// Keys are the texts between braces, in order; "/agents/{agentId}/notes/{noteId}" gives
// ["agentId", "noteId"].
std::vector<std::string> path_keys(std::string_view templ) {
  std::vector<std::string> keys;
  std::size_t pos = 0;
  while ((pos = templ.find('{', pos)) != std::string_view::npos) {
    std::size_t close = templ.find('}', pos);
    keys.emplace_back(templ.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return keys;
}

// Values are taken by position, not by key, so they must follow path_keys' order and count.
Either<std::string> fill_path(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t pos = 0, index = 0;
  bool in_query = false;
  while (pos < templ.size()) {
    std::size_t open = templ.find('{', pos);
    std::string_view literal = templ.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // Once a literal holds "?", every later placeholder is a query value. In "/x/{id}?q={q}", id
    // is encoded as a path identifier and may be refused, while q is only percent-encoded.
    if (literal.find('?') != std::string_view::npos) in_query = true;
    out += literal;
    if (open == std::string_view::npos) break;
    const std::string& value = values.at(index++).second;
    if (in_query) {
      out += percent_encode(value);
    } else {
      auto id = encode_path_id(value);
      // A refused identifier ends the command before any request is sent.
      if (!id) return Outcome::error(refused_id_error(value));
      out += *id;
    }
    pos = templ.find('}', open) + 1;
  }
  return out;
}

asio::awaitable<Outcome> run_service_command(const ServiceCommand& command, CommandContext& ctx, Args& args) {
  std::vector<std::pair<std::string, std::string>> values;
  for (auto& key : path_keys(command.path)) {
    std::string v;
    // The first missing path argument ends the command with the failure Args holds.
    if (!args.required(key, v)) co_return args.failure();
    values.emplace_back(std::move(key), std::move(v));
  }
  std::optional<Json> body = command.body ? command.body(args) : std::nullopt;
  // Failures the body builder leaves in Args are reported here, still before the token is taken.
  if (!args.ok()) co_return args.failure();

  // The token is checked only after every argument is read, so argument errors come first.
  auto token = copy_session_token(ctx.state);
  if (!token) co_return Outcome::error(std::string(command.not_authenticated));
  auto path = fill_path(command.path, values);
  if (failed(path)) co_return std::get<Outcome>(path);

  ServiceRequest request{.method = std::string(command.method),
                         .path = std::get<std::string>(std::move(path)),
                         .body_json = body ? std::optional<std::string>(dump_json(*body)) : std::nullopt,
                         .read_body = command.reply.read_body};
  auto reply = co_await send_with_token(ctx.hooks, std::move(token), std::move(request));
  if (failed(reply)) co_return std::get<Outcome>(reply);
  // The rule sees the reply together with the state and the row's fixed text.
  co_return command.reply.answer(std::get<HttpResponse>(reply), ReplyContext{ctx.state, command.fixed_text});
}

void add_service_commands(CommandTable& table, const std::vector<ServiceCommand>& rows) {
  for (const ServiceCommand& row : rows) {
    table.add_async(
        std::string(row.name),
        [](CommandContext& ctx, Args& args, const ServiceCommand* command) {
          return run_service_command(*command, ctx, args);
        },
        &row);
  }
}

// A body builder that reads no arguments and always sends an empty JSON object.
std::optional<Json> empty_object(Args&) { return Json::object(); }

ReplyRule unit_rule() {
  return {kUnitBody, [](const HttpResponse& r, const ReplyContext& c) { return unit_action(r, c.fixed_text); }};
}

ReplyRule value_rule() {
  return {kValueBody, [](const HttpResponse& r, const ReplyContext& c) {
            auto v = value_action(r, c.fixed_text);
            if (failed(v)) return std::get<Outcome>(v);
            return Outcome::value_json(dump_json(std::get<Json>(v)));
          }};
}

ReplyRule json_rule() {
  return {kTypedBody, [](const HttpResponse& r, const ReplyContext&) {
            auto v = typed_reply_json(r);
            if (failed(v)) return std::get<Outcome>(v);
            return Outcome::value_json(dump_json(std::get<Json>(v)));
          }};
}

}  // namespace pt
