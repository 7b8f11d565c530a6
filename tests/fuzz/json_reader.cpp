// The strict JSON reader: whatever it accepts is the whole text, one bounded value with
// nothing but JSON white space around it (no NUL, no byte-order mark), that writes and reads
// back to itself, and every repeated key it reports names a key of the object it points at.
// A call's arguments read alike, except that a member nested too deep stands as a refusal
// with the reader's message, and only then.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

void check_call_arguments(std::string_view text, const std::optional<pt::ParsedJson>& parsed, const std::string& why) {
  const pt::Json args = pt::parse_call_arguments(text);
  if (parsed) {
    PT_FUZZ_CHECK(args == parsed->value, "arguments read otherwise than the strict reader reads them");
    return;
  }
  if (args == pt::Json::object()) return;
  PT_FUZZ_CHECK(why == "recursion limit exceeded" && args.is_object(), "arguments read from a text that does not read");
  bool refused = false;
  for (const auto& [key, value] : args.items()) {
    if (auto message = pt::argument_refusal(value)) {
      PT_FUZZ_CHECK(*message == "recursion limit exceeded", "a refused argument carries another message");
      refused = true;
    } else {
      PT_FUZZ_CHECK(depth_of(value) < pt::kMaxJsonDepth, "an argument nested beyond the bound was read");
    }
  }
  PT_FUZZ_CHECK(refused, "a text too deep gave arguments without a refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pt::fuzz::as_text(data, size);
  std::string why;
  auto parsed = pt::parse_json_strict(text, &why);
  check_call_arguments(text, parsed, why);
  if (!parsed) {
    PT_FUZZ_CHECK(!why.empty(), "a refused text gives no reason");
    PT_FUZZ_CHECK(!pt::parse_json_value(text), "parse_json_value accepts what the strict reader refuses");
    return 0;
  }
  PT_FUZZ_CHECK(!only_white_space(text), "white space alone read as a value");
  PT_FUZZ_CHECK(text.find('\0') == std::string_view::npos, "a text holding a NUL byte was read");
  // The value fills the text between the white space: its first and last bytes are a value's.
  const std::size_t first = text.find_first_not_of(" \t\n\r"), last = text.find_last_not_of(" \t\n\r");
  PT_FUZZ_CHECK(std::string_view("{[\"-0123456789tfn").find(text[first]) != std::string_view::npos,
                "a text read starts with something that starts no value");
  PT_FUZZ_CHECK(std::string_view("}]\"0123456789el").find(text[last]) != std::string_view::npos,
                "a text read ends with something that ends no value");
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
