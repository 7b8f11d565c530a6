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

// A JSON text read strictly: one value, only white space around it, nesting and size bounded.
// A repeated key keeps its last value in `value`; the keys that an object repeated are kept
// under that object's JSON pointer, so that a record read straight from a reply can refuse them.
struct ParsedJson {
  Json value;
  std::map<std::string, std::set<std::string>> repeated_keys;
};

std::optional<ParsedJson> parse_json_strict(std::string_view text);

// Parses any JSON value (repeated keys: last wins). None when the text is not one JSON value.
std::optional<Json> parse_json_value(std::string_view text);

// Compact writing; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_json(const Json& value);

// `s` as a JSON string literal.
std::string json_quote(std::string_view s);

}  // namespace pt
