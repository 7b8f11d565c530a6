#include "core/json.hpp"

#include <vector>

namespace pt {
namespace {

// Builds the DOM like nlohmann's own SAX-DOM parser, but bounds the depth and
// remembers which objects repeated a key.
class StrictDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictDomBuilder(ParsedJson& out) : out_(out) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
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
      if (c == '~') r += "~0";
      else if (c == '/') r += "~1";
      else r += c;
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
    if (stack_.empty()) {
      out_.value = std::move(v);
      return true;
    }
    *slot().first = std::move(v);
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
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
    stack_.pop_back();
    return true;
  }

  ParsedJson& out_;
  // Element addresses stay valid: a frame's container only grows at its end while it is on top.
  std::vector<Frame> stack_;
};

}  // namespace

std::optional<ParsedJson> parse_json_strict(std::string_view text) {
  if (text.size() > kMaxJsonBytes) return std::nullopt;
  ParsedJson out;
  StrictDomBuilder builder(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Json> parse_json_value(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view s) { return dump_json(Json(std::string(s))); }

}  // namespace pt
