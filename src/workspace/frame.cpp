#include "workspace/frame.hpp"


#include <cstdint>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace pt {

std::optional<std::string> copy_session_token(AppState& state) { return state.session_token.get(); }

Outcome network_error(const HttpError& e) { return Outcome::error("Network error: " + e.description); }
Outcome parse_error() { return Outcome::error("Parse error: " + std::string(kDecodeError)); }
Outcome api_error(long status) { return Outcome::error("API error: HTTP " + std::to_string(status)); }

asio::awaitable<Either<HttpResponse>> send_with_token(std::optional<std::string> token, ServiceRequest request) {
  HttpClient c = request.long_client ? client_long(token) : client(token);
  HttpRequest req;
  req.method = std::move(request.method);
  req.url = pt_base_url() + request.path;
  req.body = std::move(request.body_json);
  req.timeout_ms = request.timeout_ms;
  req.read_body = request.read_body;
  HttpResult result = co_await c.send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) co_return network_error(*e);
  co_return std::get<HttpResponse>(std::move(result));
}

asio::awaitable<Either<HttpResponse>> send_service_request(AppState& state, ServiceRequest request,
                                                           std::string_view not_authenticated) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error(std::string(not_authenticated));
  co_return co_await send_with_token(std::move(token), std::move(request));
}

Either<Json> typed_reply_json(const HttpResponse& r) {
  if (!is_success_status(r.status)) return api_error(r.status);
  if (!r.body_read) return parse_error();
  auto v = parse_json_value(r.body);
  if (!v) return parse_error();
  return std::move(*v);
}

Json body_or_null(const HttpResponse& r) {
  if (!r.body_read) return nullptr;
  auto v = parse_json_value(r.body);
  return v ? std::move(*v) : Json(nullptr);
}

Outcome action_failure(const HttpResponse& r, std::string_view fixed) {
  Json v = body_or_null(r);
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string()) return Outcome::error(it->get<std::string>());
  }
  return Outcome::error(std::string(fixed));
}

Outcome unit_action(const HttpResponse& r, std::string_view fixed) {
  if (is_success_status(r.status)) return Outcome::null();
  return action_failure(r, fixed);
}

Either<Json> value_action(const HttpResponse& r, std::string_view fixed) {
  if (is_success_status(r.status)) return body_or_null(r);
  return action_failure(r, fixed);
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Latin-1 labels are read as windows-1252, as browsers do.
std::string windows_1252(std::string_view s) {
  static constexpr std::uint16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) append_utf8(out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
  return out;
}

std::string utf16(std::string_view s, bool big_endian) {
  std::string out;
  out.reserve(s.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < s.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      std::uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out += kReplacement;
    else append_utf8(out, u);
  }
  if (i < s.size()) out += kReplacement;  // a lone trailing byte
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The charset parameter of a content type, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::string ct = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t start = ct.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    if (ct.compare(start, 8, "charset=") != 0) continue;
    std::size_t v = start + 8;
    if (v < ct.size() && ct[v] == '"') {
      std::size_t close = ct.find('"', v + 1);
      return ct.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
    }
    std::size_t stop = ct.find_first_of("; \t", v);
    return ct.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
  }
  return {};
}

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

Charset charset_named(const std::string& label) {
  static const char* const latin[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591", "latin1",
                                      "l1", "us-ascii", "ascii", "windows-1252", "cp1252", "x-cp1252",
                                      "cp819", "ibm819", "csisolatin1", "iso-ir-100", "ansi_x3.4-1968"};
  for (const char* l : latin)
    if (label == l) return Charset::Windows1252;
  if (label == "utf-16le" || label == "utf-16") return Charset::Utf16Le;
  if (label == "utf-16be") return Charset::Utf16Be;
  return Charset::Utf8;
}

}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return lossy_utf8(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return utf16(body.substr(2), false);
  if (body.substr(0, 2) == "\xFE\xFF") return utf16(body.substr(2), true);
  switch (charset_named(charset_of(content_type))) {
    case Charset::Windows1252: return windows_1252(body);
    case Charset::Utf16Le: return utf16(body, false);
    case Charset::Utf16Be: return utf16(body, true);
    case Charset::Utf8: break;
  }
  return lossy_utf8(body);
}

std::string reply_text(const HttpResponse& r) {
  return r.body_read ? decode_text(r.body, r.content_type) : std::string();
}

std::string snippet_of(const std::string& text) {
  constexpr std::size_t kChars = 160;
  if (text.empty()) return "empty response body";
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < kChars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    ++chars;
  }
  if (i >= text.size()) return text;
  return text.substr(0, i) + "...";
}

std::string reply_snippet(const HttpResponse& r) { return snippet_of(reply_text(r)); }

Outcome feed_failure(const HttpResponse& r, std::string_view log_template) {
  std::string snippet = reply_snippet(r);
  logger().error(fmt::runtime(log_template), r.status, escape_for_log(snippet));
  return Outcome::error(fmt::format("API error: HTTP {} ({})", r.status, snippet));
}

}  // namespace pt
