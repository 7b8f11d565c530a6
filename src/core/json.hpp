// JSON values and the strict reader used for everything that comes from outside.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pt {

// Objects keep their keys in byte order, which is also how pass-through values are written.
using Json = nlohmann::json;

// Bounds on what a reply or argument may hold; beyond them the text does not read.
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxJsonBytes = 64u * 1024u * 1024u;

// A JSON text read strictly: the whole text is one value with nothing but JSON white space
// (space, tab, line feed, carriage return) around it, no byte-order mark, no NUL; nesting and
// size bounded. A repeated key keeps its last value in `value`; the keys that an object
// repeated are kept under that object's JSON pointer, so that a record read straight from a
// reply can refuse them.
struct ParsedJson {
  Json value;
  std::map<std::string, std::set<std::string>> repeated_keys;
};

// `error`, when given, receives the reader's message for a text that does not read.
std::optional<ParsedJson> parse_json_strict(std::string_view text, std::string* error = nullptr);

// A call's argument text, read as the object the dispatcher takes its arguments from. A member
// nested beyond the depth bound does not spoil the others: it stands as a refusal holding the
// reader's message (a binary value, which no JSON text can give), so that only a command that
// reads that member fails, with that message. A text that does not read gives an empty object.
Json parse_call_arguments(std::string_view text);
// The reader's message when `v` stands for a refused argument.
std::optional<std::string> argument_refusal(const Json& v);

// Parses any JSON value (repeated keys: last wins). None when the text is not one JSON value.
std::optional<Json> parse_json_value(std::string_view text);

// Compact writing; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_json(const Json& value);

// `s` as a JSON string literal.
std::string json_quote(std::string_view s);

}  // namespace pt
