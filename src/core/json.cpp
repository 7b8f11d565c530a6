#include "core/json.hpp"

#include <vector>

namespace pt {
namespace {

constexpr std::string_view kDepthMessage = "recursion limit exceeded";
constexpr std::string_view kNotOneValue = "not one JSON value";

// Builds the DOM like nlohmann's own SAX-DOM parser, but bounds the depth and
// remembers which objects repeated a key. With `members_may_fail`, a member of the outermost
// object that nests too deep is skipped and named in `refused` instead of failing the text.
class StrictDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictDomBuilder(ParsedJson& out, bool members_may_fail = false)
      : out_(out), members_may_fail_(members_may_fail) {}

  bool too_deep = false;
  std::map<std::string, std::string> refused;  // member of the outermost object -> message

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    if (skipped_) return true;
    Frame& f = stack_.back();
    if (stack_.size() == 1) refused.erase(k);  // a repeated member starts afresh
    if (f.node->contains(k)) out_.repeated_keys[f.pointer].insert(k);
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json* node;
    std::string pointer;
    std::string key;
  };

  static std::string escape_pointer_token(const std::string& k) {
    std::string r;
    for (char c : k) {
      if (c == '~')
        r += "~0";
      else if (c == '/')
        r += "~1";
      else
        r += c;
    }
    return r;
  }

  // Where the next value goes and the pointer it will have.
  std::pair<Json*, std::string> slot() {
    Frame& f = stack_.back();
    if (f.node->is_object()) {
      Json& ref = (*f.node)[f.key];
      ref = Json();
      return {&ref, f.pointer + "/" + escape_pointer_token(f.key)};
    }
    std::string ptr = f.pointer + "/" + std::to_string(f.node->size());
    f.node->push_back(Json());
    return {&f.node->back(), std::move(ptr)};
  }

  bool put(Json v) {
    if (skipped_) return true;
    if (stack_.empty()) {
      out_.value = std::move(v);
      return true;
    }
    *slot().first = std::move(v);
    return true;
  }

  bool open(Json container) {
    if (skipped_) {
      ++skipped_;
      return true;
    }
    if (stack_.size() >= kMaxJsonDepth) {
      if (!members_may_fail_ || !stack_.front().node->is_object()) {
        too_deep = true;
        return false;
      }
      // Only the member being read is lost; the parser still checks the rest of the text.
      refused[stack_.front().key] = std::string(kDepthMessage);
      skipped_ = 1;
      return true;
    }
    if (stack_.empty()) {
      out_.value = std::move(container);
      stack_.push_back({&out_.value, "", ""});
      return true;
    }
    auto [where, ptr] = slot();
    *where = std::move(container);
    stack_.push_back({where, std::move(ptr), ""});
    return true;
  }

  bool close() {
    if (skipped_) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  ParsedJson& out_;
  bool members_may_fail_;
  std::size_t skipped_ = 0;  // containers opened beyond the bound and not built
  // Element addresses stay valid: a frame's container only grows at its end while it is on top.
  std::vector<Frame> stack_;
};

// nlohmann's lexer takes a NUL byte for the end of the input and skips a leading byte-order
// mark; neither belongs to a JSON text, so both are refused before it runs.
bool lexer_would_misread(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.substr(0, 3) == "\xEF\xBB\xBF";
}

std::optional<ParsedJson> parse(std::string_view text, StrictDomBuilder& builder, ParsedJson& out, std::string* error) {
  auto fail = [&](std::string_view why) -> std::optional<ParsedJson> {
    if (error) *error = std::string(why);
    return std::nullopt;
  };
  if (text.size() > kMaxJsonBytes) return fail("JSON text larger than 64 MiB");
  if (lexer_would_misread(text)) return fail(kNotOneValue);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  } catch (...) {
    ok = false;
  }
  if (!ok) return fail(builder.too_deep ? kDepthMessage : kNotOneValue);
  return std::move(out);
}

}  // namespace

std::optional<ParsedJson> parse_json_strict(std::string_view text, std::string* error) {
  ParsedJson out;
  StrictDomBuilder builder(out);
  return parse(text, builder, out, error);
}

Json parse_call_arguments(std::string_view text) {
  ParsedJson out;
  StrictDomBuilder builder(out, true);
  auto parsed = parse(text, builder, out, nullptr);
  if (!parsed) return Json::object();
  for (const auto& [key, why] : builder.refused)
    parsed->value[key] = Json::binary(Json::binary_t::container_type(why.begin(), why.end()));
  return std::move(parsed->value);
}

std::optional<std::string> argument_refusal(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::optional<Json> parse_json_value(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view s) { return dump_json(Json(std::string(s))); }

}  // namespace pt
