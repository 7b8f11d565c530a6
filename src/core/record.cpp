/*
 * Tracks where a nested JSON read is, and words type-mismatch errors. A ReadContext builds the
 * JSON pointer of each child only when it carries a map of repeated keys, so repeated_here can
 * look up the keys recorded at that exact position.
 */
#include "core/record.hpp"

namespace pt {

ReadContext ReadContext::child(std::string_view token) const {
  // Without a repeated-key map, the pointer stays empty and no string is built.
  ReadContext c{repeated, {}};
  if (repeated) {
    c.pointer.reserve(pointer.size() + token.size() + 1);
    c.pointer = pointer;
    c.pointer += '/';
    // Pointer escaping: "~" becomes "~0" and "/" becomes "~1", so token "a/b" under "/x" gives
    // "/x/a~1b".
    for (char ch : token) {
      if (ch == '~')
        c.pointer += "~0";
      else if (ch == '/')
        c.pointer += "~1";
      else
        c.pointer += ch;
    }
  }
  return c;
}

const std::set<std::string>* ReadContext::repeated_here() const {
  if (!repeated) return nullptr;
  auto it = repeated->find(pointer);
  return it == repeated->end() ? nullptr : &it->second;
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    // Scalars show their value, so a mismatch reads, for example, "invalid type: integer `5`,
    // expected a string".
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_json(v) + "`";
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

}  // namespace pt
