#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "workspace/commands.hpp"

namespace pt {

// Constants all through, so that the rules are there before any code runs.
constexpr std::string_view kTasksMethods[] = {"GET", "PUT", "POST", "DELETE"};
constexpr std::string_view kQuickChatMethods[] = {"GET", "POST", "PATCH"};
const ProxyRules kTasksProxy{"/app/tasks", "Refusing to proxy non-tasks path", kTasksMethods, false};
const ProxyRules kQuickChatProxy{"/app/quick-chat", "Refusing to proxy non-quick-chat path", kQuickChatMethods, true};

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The length of the segment separator at s[i] ("/", or "/" or a backslash escaped); 0 for none.
std::size_t separator_length(std::string_view s, std::size_t i) {
  if (s[i] == '/') return 1;
  if (s[i] != '%' || i + 2 >= s.size()) return 0;
  const char a = s[i + 1], b = static_cast<char>(s[i + 2] | 0x20);
  return (a == '2' && b == 'f') || (a == '5' && b == 'c') ? 3 : 0;
}

}  // namespace

std::optional<std::string> proxy_path_refusal(const ProxyRules& proxy, std::string_view path) {
  const std::string prefix(proxy.prefix);
  if (!(path == prefix || starts_with(path, prefix + "/") || starts_with(path, prefix + "?")))
    return std::string(proxy.outside_text);
  // Only the path part is resolved against the service's tree; the query is the service's
  // business, whatever it holds.
  const std::string_view part = path.substr(0, path.find_first_of("?#"));
  const auto refused = std::optional<std::string>(kParentSegmentsText);
  if (part.find("/..") != std::string_view::npos || contains_ascii_ci(part, "%2e%2e")) return refused;
  // A backslash, raw or escaped, is a separator to some servers.
  if (part.find('\\') != std::string_view::npos || contains_ascii_ci(part, "%5c")) return refused;
  // No segment may read "." or ".." once decoded, whatever its escapes: an escaped slash or
  // backslash ends a segment too (servers and proxies that decode it before resolving), and a
  // ";" parameter is no part of it.
  for (std::size_t start = 0, i = 0;; ++i) {
    const std::size_t sep = i < part.size() ? separator_length(part, i) : 0;
    if (i < part.size() && sep == 0) continue;
    std::string segment = percent_decode(part.substr(start, i - start));
    segment.erase(std::min(segment.find(';'), segment.size()));
    if (segment == "." || segment == "..") return refused;
    if (i >= part.size()) break;
    start = i + sep;
    i = start - 1;
  }
  return std::nullopt;
}

std::string upper_case(std::string_view s) {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    std::uint32_t cp = 0;
    len = next_utf8_char(s, i, cp);
    if (cp < 0x80) {
      out += upper_ascii(s[i]);
    } else if (cp == 0xFFFD && len == 1) {  // a byte that is not UTF-8 passes as it is
      out += s[i];
    } else if (cp == 0xDF) {
      out += "SS";
    } else {
      append_utf8(out, loc ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp);
    }
  }
  return out;
}

asio::awaitable<Outcome> proxy_request(AppState& state, SharedHooks hooks, const ProxyRules& proxy,
                                       TasksRequestArgs args) {
  auto token = copy_session_token(state);
  if (!token) co_return Outcome::error(std::string(kNotAuthenticated));
  std::optional<std::string> refusal = proxy_path_refusal(proxy, args.path);
  if (refusal) co_return Outcome::error(*refusal);
  std::string method = upper_case(args.method);
  if (std::find(proxy.methods.begin(), proxy.methods.end(), method) == proxy.methods.end())
    co_return Outcome::error("Unsupported method: " + method);
  ServiceRequest request{.method = method,
                         .path = args.path,
                         .body_json = args.body ? std::optional<std::string>(dump_json(*args.body)) : std::nullopt,
                         .long_client = proxy.long_client,
                         .read_body = BodyRead::Always};
  // the base URL followed directly by the path
  auto reply = co_await send_with_token(std::move(hooks), std::move(token), std::move(request));
  if (failed(reply)) co_return std::get<Outcome>(reply);
  const auto& r = std::get<HttpResponse>(reply);
  ProxyResult result{static_cast<std::uint16_t>(r.status), Json::object()};
  if (r.body_read) {
    std::optional<Json> v = parse_json_value(r.body);
    if (v) result.json = std::move(*v);
  }
  co_return Outcome::value(result);
}

}  // namespace pt
