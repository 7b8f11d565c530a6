// The strict JSON reader: whatever it accepts is one bounded value that writes and reads back
// to itself, and every repeated key it reports names a key of the object it points at.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"

namespace {

std::size_t depth_of(const pt::Json& v) {
  std::size_t deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return v.is_structured() ? deepest + 1 : 0;
}

bool only_white_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pt::fuzz::as_text(data, size);
  auto parsed = pt::parse_json_strict(text);
  if (!parsed) {
    PT_FUZZ_CHECK(!pt::parse_json_value(text), "parse_json_value accepts what the strict reader refuses");
    return 0;
  }
  PT_FUZZ_CHECK(!only_white_space(text), "white space alone read as a value");
  PT_FUZZ_CHECK(depth_of(parsed->value) <= pt::kMaxJsonDepth, "nesting beyond the bound was read");

  const std::string written = pt::dump_json(parsed->value);
  auto again = pt::parse_json_strict(written);
  PT_FUZZ_CHECK(again.has_value(), "a written value does not read again");
  PT_FUZZ_CHECK(again->value == parsed->value, "a written value reads back to another value");
  PT_FUZZ_CHECK(again->repeated_keys.empty(), "a written value repeats a key");
  PT_FUZZ_CHECK(pt::dump_json(again->value) == written, "writing is not stable");

  for (const auto& [pointer, keys] : parsed->repeated_keys) {
    PT_FUZZ_CHECK(!keys.empty(), "an empty set of repeated keys is kept");
    // A value that a later repetition replaced may leave pointers into what is gone.
    bool under_repetition = false;
    for (std::size_t cut = pointer.rfind('/'); cut != std::string::npos && cut > 0; cut = pointer.rfind('/', cut - 1))
      if (parsed->repeated_keys.count(pointer.substr(0, cut))) under_repetition = true;
    if (parsed->repeated_keys.count("") && !pointer.empty()) under_repetition = true;
    if (under_repetition) continue;
    const pt::Json* at = nullptr;
    try {
      at = &parsed->value.at(pt::Json::json_pointer(pointer));
    } catch (...) {
      PT_FUZZ_CHECK(false, "a repeated-key pointer does not resolve");
    }
    PT_FUZZ_CHECK(at->is_object(), "a repeated-key pointer names no object");
    for (const auto& k : keys) PT_FUZZ_CHECK(at->contains(k), "a repeated key is not in its object");
  }
  return 0;
}
