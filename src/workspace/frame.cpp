#include "workspace/frame.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"

namespace pt {

std::optional<std::string> copy_session_token(AppState& state) { return state.session_token.get(); }

Outcome network_error(const HttpError& e) { return Outcome::error("Network error: " + e.description); }
Outcome parse_error() { return Outcome::error("Parse error: " + std::string(kDecodeError)); }
Outcome api_error(long status) { return Outcome::error("API error: HTTP " + std::to_string(status)); }

Either<HttpResponse> send_with_token(const std::optional<std::string>& token, const ServiceRequest& request) {
  HttpClient c = request.long_client ? client_long(token) : client(token);
  HttpRequest req;
  req.method = request.method;
  req.url = pt_base_url() + request.path;
  req.body = request.body_json;
  req.timeout_ms = request.timeout_ms;
  req.read_body = request.read_body;
  HttpResult result = c.send(std::move(req));
  if (auto* e = std::get_if<HttpError>(&result)) return network_error(*e);
  return std::get<HttpResponse>(std::move(result));
}

Either<HttpResponse> send_service_request(AppState& state, const ServiceRequest& request,
                                          std::string_view not_authenticated) {
  auto token = copy_session_token(state);
  if (!token) return Outcome::error(std::string(not_authenticated));
  return send_with_token(token, request);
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

// Decodes UTF-8 leniently: each invalid sequence becomes U+FFFD. Returns scalar boundaries.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    bool good = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (good && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                 cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      good = false;
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string reply_snippet(const HttpResponse& r) {
  constexpr std::size_t kChars = 160;
  std::string text = r.body_read ? lossy_utf8(r.body) : std::string();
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

Outcome feed_failure(const HttpResponse& r, std::string_view log_template) {
  std::string snippet = reply_snippet(r);
  logger().error(fmt::runtime(log_template), r.status, snippet);
  return Outcome::error(fmt::format("API error: HTTP {} ({})", r.status, snippet));
}

}  // namespace pt
