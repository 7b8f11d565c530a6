#include <fmt/format.h>

#include "core/logging.hpp"
#include "workspace/commands.hpp"

namespace pt {
namespace {

// The code point at s[i] and its length; an invalid byte stands alone as itself.
std::pair<std::uint32_t, std::size_t> next_scalar(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string debug_optional_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  const std::string& t = *s;
  for (std::size_t i = 0; i < t.size();) {
    auto [cp, len] = next_scalar(t, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // Control characters, line and paragraph separators and invalid bytes never reach the log raw.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || (cp == 0xFFFD && len == 1))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(t, i, len);
    }
    i += len;
  }
  out += "\")";
  return out;
}

asio::awaitable<Outcome> submit_to_inbox(AppState& state, InboxSubmitPayload payload) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error("Not authenticated — call save_api_key first");
  logger().info("Submitting to agent inbox: {}", debug_optional_text(payload.source_url));
  // An expired session's reply is answered at once: its body is never read.
  ServiceRequest request{.method = "POST",
                         .path = "/bridge/inbox",
                         .body_json = to_json_text(payload),
                         .read_body = BodyRead::NotOnAuthFailure};
  auto reply = co_await send_with_token(std::move(token), std::move(request));
  if (failed(reply)) co_return std::get<Outcome>(reply);
  const auto& r = std::get<HttpResponse>(reply);
  // The service answers an expired session with 401 or 403.
  if (r.status == 401 || r.status == 403) co_return Outcome::error(std::string(kNotAuthenticated));
  if (!is_success_status(r.status)) {
    logger().error("Inbox submit failed ({}): {}", r.status, reply_text(r));
    co_return Outcome::error(fmt::format("Server error: HTTP {}", r.status));
  }
  auto created = typed_reply<InboxSubmitResponse>(r);
  if (failed(created)) co_return std::get<Outcome>(created);
  const auto& rec = std::get<InboxSubmitResponse>(created);
  logger().info("Inbox item created: id={}", rec.id.value_or("?"));
  co_return Outcome::value(rec);
}

}  // namespace pt
