/*
 * Encodes and decodes the message a later launch sends to the running instance.
 * encode_launch_message writes a decimal length line followed by a JSON body, and it also sends
 * any argument or folder that is not UTF-8 as hexadecimal bytes. LaunchMessageReader collects
 * pieces until the declared body is complete, then checks it and rebuilds the message, replacing
 * the text with the raw bytes wherever they were sent. The reader leaves Incomplete once, for
 * Complete or Refused; refuse records why and drops the buffer. startup_id_time reads the
 * timestamp from a startup id.
 */
#include "framework/launch_message.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pt::fw {

namespace {

// A length needs no more digits than this.
constexpr std::size_t kMaxHeader = 20;

// Bytes as hexadecimal digits, and back; none for text that is not such digits.
std::string to_hex(std::string_view bytes) {
  // Each byte becomes its high nibble and then its low nibble, always in lower case: byte 0xC3
  // gives "c3".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // An odd count cannot be whole bytes, so it is refused outright.
  if (hex.size() % 2) return std::nullopt;
  // Upper-case digits are accepted too, though the encoder writes only lower case.
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "c3" gives 12 * 16 + 3 = 195.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& m) {
  Json args = Json::array();
  // JSON carries text: an argument that is not UTF-8 (a file's name) also goes as its bytes.
  Json arg_bytes = Json::object();
  for (std::size_t i = 0; i < m.args.size(); ++i) {
    args.push_back(m.args[i]);
    // The argument still goes into "args" as given; the reader replaces it with the bytes recorded
    // under its index.
    if (!is_valid_utf8(m.args[i])) arg_bytes[std::to_string(i)] = to_hex(m.args[i]);
  }
  Json body{{"args", std::move(args)}, {"cwd", m.cwd}};
  if (!arg_bytes.empty()) body["arg_bytes"] = std::move(arg_bytes);
  if (!is_valid_utf8(m.cwd)) body["cwd_bytes"] = to_hex(m.cwd);
  if (!m.startup_id.empty()) body["startup_id"] = m.startup_id;
  std::string text = dump_json(body);
  // A 42-byte body goes out as "42\n" followed by the body.
  return std::to_string(text.size()) + "\n" + text;
}

LaunchMessageReader::State LaunchMessageReader::refuse(std::string why) {
  error_ = std::move(why);
  buffer_.clear();
  return state_ = State::Refused;
}

LaunchMessageReader::State LaunchMessageReader::feed(std::string_view bytes) {
  // Complete and Refused are final; an empty piece after Complete changes nothing, while any other
  // bytes turn it into Refused.
  if (state_ != State::Incomplete) {
    // Nothing may follow the body.
    if (state_ == State::Complete && !bytes.empty()) return refuse("bytes after the end of the message");
    return state_;
  }
  buffer_.append(bytes);
  if (!body_size_) {
    const auto nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      // Twenty bytes with no line feed cannot be a length that fits, so waiting longer is
      // pointless.
      if (buffer_.size() > kMaxHeader) return refuse("no length line");
      return state_;
    }
    std::size_t size = 0;
    const char* first = buffer_.data();
    const char* last = first + nl;
    auto [end, ec] = std::from_chars(first, last, size);
    // An empty line, a sign, spaces or trailing characters such as "12 \n" are all refused,
    // because from_chars must consume everything before the line feed.
    if (nl == 0 || ec != std::errc() || end != last) return refuse("an unreadable length line");
    // Checked before the reserve below, so a huge declared length never allocates.
    if (size > max_body_) return refuse("a length of " + std::to_string(size) + " bytes, more than any launch carries");
    body_size_ = size;
    // From here the buffer holds only body bytes, so its size compares directly with the declared
    // length.
    buffer_.erase(0, nl + 1);
    buffer_.reserve(size);
  }
  if (buffer_.size() < *body_size_) return state_;
  // Extra bytes that arrive in the same piece as the end of the body are refused here, and later
  // ones in the Complete branch above.
  if (buffer_.size() > *body_size_) return refuse("bytes after the end of the message");

  auto v = parse_json_value(buffer_);
  buffer_.clear();
  // Releases the body's memory, which may be up to the 64 MiB limit.
  buffer_.shrink_to_fit();
  if (!v || !v->is_object()) return refuse("a body that is not a JSON object");
  auto args = v->find("args");
  auto cwd = v->find("cwd");
  if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string())
    return refuse("a body without its arguments and working directory");
  LaunchMessage m;
  m.args.reserve(args->size());
  for (const auto& a : *args) {
    if (!a.is_string()) return refuse("an argument that is not a text");
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  // An "arg_bytes" that is not an object is ignored. Inside one, each key must be a decimal index
  // within args and each value must be hexadecimal, or the whole message is refused: {"1":"ff"}
  // makes args[1] the single byte 0xFF.
  if (auto bytes = v->find("arg_bytes"); bytes != v->end() && bytes->is_object()) {
    for (const auto& [key, hex] : bytes->items()) {
      std::size_t i = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
      std::optional<std::string> raw = hex.is_string() ? from_hex(hex.get<std::string>()) : std::nullopt;
      if (ec != std::errc() || end != key.data() + key.size() || i >= m.args.size() || !raw)
        return refuse("an argument's bytes that name no argument");
      m.args[i] = std::move(*raw);
    }
  }
  // A valid "cwd_bytes" replaces the text working directory with its raw bytes.
  if (auto bytes = v->find("cwd_bytes"); bytes != v->end() && bytes->is_string()) {
    auto raw = from_hex(bytes->get<std::string>());
    if (!raw) return refuse("a working directory's bytes that are not hexadecimal");
    m.cwd = std::move(*raw);
  }
  // A startup id that is not a string is ignored and leaves startup_id empty.
  if (auto id = v->find("startup_id"); id != v->end() && id->is_string()) m.startup_id = id->get<std::string>();
  message_ = std::move(m);
  return state_ = State::Complete;
}

unsigned long startup_id_time(std::string_view id) {
  // rfind takes the last "_TIME", so "a_TIME1_TIME42" gives 42.
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  const char* first = id.data() + at + 5;
  const char* last = id.data() + id.size();
  std::uint32_t time = 0;
  auto [end, ec] = std::from_chars(first, last, time);
  // No digits, or a value too large for 32 bits, gives 0; trailing text after the digits is
  // allowed, so "_TIME12x" gives 12.
  if (ec != std::errc() || end == first) return 0;
  return time;
}

}  // namespace pt::fw
