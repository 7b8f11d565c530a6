// Service commands that are one request each, described as rows of data and run by one runner:
// read the path's arguments and the body's, take the token, fill the path, send, apply the rule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/frame.hpp"

namespace pt {

// What a reply rule sees besides the reply.
struct ReplyContext {
  AppState& state;
  std::string_view fixed_text;
};

struct ReplyRule {
  BodyRead read_body = BodyRead::Always;
  std::function<Outcome(const HttpResponse&, const ReplyContext&)> answer;
};

// Reads the arguments the body needs (after the path's) and builds it; none sends no body.
// A failed argument is left in Args, which the runner then reports.
using BodyBuilder = std::function<std::optional<Json>(Args&)>;

struct ServiceCommand {
  std::string_view name;
  std::string_view method;
  // "{argKey}" takes the text argument argKey: encoded as one segment before "?", as a value
  // after it. Path arguments are read first, in the order they appear.
  std::string_view path;
  BodyBuilder body;  // empty: no body
  ReplyRule reply;
  std::string_view fixed_text = {};
  std::string_view not_authenticated = kNotAuthenticated;
};

// `command` is a row of a table that outlives the call.
asio::awaitable<Outcome> run_service_command(const ServiceCommand& command, CommandContext& ctx, Args& args);

// Registers every row as an asynchronous command; the rows must outlive the table.
void add_service_commands(CommandTable& table, const std::vector<ServiceCommand>& rows);

// The path template filled with encoded arguments, or the refusal of an identifier.
Either<std::string> fill_path(std::string_view templ, const std::vector<std::pair<std::string, std::string>>& values);
// The argument keys a path template names, in order.
std::vector<std::string> path_keys(std::string_view templ);

// ---- body builders ----

std::optional<Json> empty_object(Args&);

// ---- reply rules ----

ReplyRule unit_rule();   // null on success, else the reply's `error` or the fixed text
ReplyRule value_rule();  // the reply as JSON on success, else as unit_rule
ReplyRule json_rule();   // typed-reply with any JSON value, answered as it is

// Typed-reply rule with record T, answered by T's writer.
template <class T>
ReplyRule typed_rule() {
  return {kTypedBody, [](const HttpResponse& r, const ReplyContext&) {
            auto v = typed_reply<T>(r);
            if (failed(v)) return std::get<Outcome>(v);
            return Outcome::value(std::get<T>(v));
          }};
}

// The elements of `member` of a parsed reply read as T; empty when the reply is not an object,
// the member is not an array, or any element does not read.
template <class T>
std::vector<T> lenient_list(const Json& reply, std::string_view member) {
  if (!reply.is_object()) return {};
  auto it = reply.find(std::string(member));
  if (it == reply.end()) return {};
  auto list = read_json_as<std::vector<T>>(*it);
  return list ? std::move(*list) : std::vector<T>{};
}

// Typed-reply rule with any JSON value, answering the list in `member` (see lenient_list).
template <class T>
ReplyRule listed_in(std::string_view member) {
  return {kTypedBody, [member](const HttpResponse& r, const ReplyContext&) {
            auto v = typed_reply_json(r);
            if (failed(v)) return std::get<Outcome>(v);
            return Outcome::value(lenient_list<T>(std::get<Json>(v), member));
          }};
}

}  // namespace pt
