// The tasks and quick-chat proxies' path guard. The first byte picks the proxy, the rest is
// the path. Properties: a path outside the prefix gets the proxy's own refusal; every
// spelling of a dot segment or a backslash in the path part (before "?" or "#") that the
// guard must catch is refused; a path part of plain segments is admitted whatever the query
// holds; and an admitted path, resolved from a base URL both by libcurl's URL parser and by
// RFC 3986 dot-segment removal after decoding escaped unreserved characters and escaped "/"
// and backslashes (a backslash counting as "/") and dropping ";" parameters, stays under the
// prefix.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "../support/http_wait.hpp"
#include "core/http.hpp"
#include "fuzz_support.hpp"
#include "workspace/commands.hpp"

namespace {

using pt::fuzz::hex_value;
using pt::fuzz::is_unreserved;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || starts_with(path, std::string(prefix) + "/");
}

// Decodes the escapes of unreserved characters, as URL normalisation may, and those of "/"
// and backslash, as servers and proxies that decode before resolving do.
std::string decode_for_resolving(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      const auto c = static_cast<unsigned char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      if (is_unreserved(c) || c == '/' || c == '\\') {
        out += static_cast<char>(c);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Drops every segment's ";" parameters: "/a;x/b;y=1" reads "/a/b".
std::string without_parameters(std::string_view s) {
  std::string out;
  bool in_parameter = false;
  for (char c : s) {
    if (c == '/')
      in_parameter = false;
    else if (c == ';')
      in_parameter = true;
    if (!in_parameter) out += c;
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (starts_with(in, "../"))
      in.erase(0, 3);
    else if (starts_with(in, "./"))
      in.erase(0, 2);
    else if (starts_with(in, "/./"))
      in.erase(0, 2);
    else if (in == "/.")
      in = "/";
    else if (starts_with(in, "/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..")
      in.clear();
    else {
      const auto next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string normalised_path(std::string_view path) {
  std::string p = decode_for_resolving(path.substr(0, path.find_first_of("?#")));
  for (auto& c : p)
    if (c == '\\') c = '/';
  return remove_dot_segments(without_parameters(p));
}

// libcurl's reading of base + path (dot segments removed as it does by default); none when
// libcurl refuses the URL, which then is never sent.
std::optional<std::string> curl_path(const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::nullopt;  // the request layer refuses it (below)
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

bool escaped(std::string_view s, std::size_t i, char a, char b) {
  return i + 2 < s.size() && s[i] == '%' && s[i + 1] == a && (s[i + 2] | 0x20) == b;
}

// One piece, cut at "/", "%2F" or "%5C", reads "." or ".." once its ";" parameter is dropped
// and every "%2e" is read as ".".
bool piece_reads_a_dot_segment(std::string_view part) {
  std::string dotted;
  auto piece_is_dots = [&] {
    const std::string piece = dotted.substr(0, dotted.find(';'));
    return piece == "." || piece == "..";
  };
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '/' || escaped(part, i, '2', 'f') || escaped(part, i, '5', 'c')) {
      if (piece_is_dots()) return true;
      dotted.clear();
      if (part[i] == '%') i += 2;
    } else if (escaped(part, i, '2', 'e')) {
      dotted += '.';
      i += 2;
    } else {
      dotted += part[i];
    }
  }
  return piece_is_dots();
}

bool has_escaped_dot_pair(std::string_view part) {
  for (std::size_t i = 0; i + 6 <= part.size(); ++i)
    if (escaped(part, i, '2', 'e') && escaped(part, i + 3, '2', 'e')) return true;
  return false;
}

// The prefix, then segments of letters, digits, "-", "_" and "~" only.
bool plain_path_part(std::string_view part, std::string_view prefix) {
  if (!starts_with(part, prefix)) return false;
  for (char c : part.substr(prefix.size()))
    if (!(c == '/' || c == '-' || c == '_' || c == '~' || (c >= '0' && c <= '9') ||
          ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pt::ProxyRules& proxy = (data[0] & 1) ? pt::kQuickChatProxy : pt::kTasksProxy;
  const std::string path(pt::fuzz::as_text(data + 1, size - 1));
  const auto refusal = pt::proxy_path_refusal(proxy, path);

  const std::string prefix(proxy.prefix);
  const bool inside = path == prefix || starts_with(path, prefix + "/") || starts_with(path, prefix + "?");
  if (!inside) {
    PT_FUZZ_CHECK(refusal == std::string(proxy.outside_text), "a path outside the prefix got another answer");
    return 0;
  }
  PT_FUZZ_CHECK(!refusal || *refusal == pt::kParentSegmentsText, "a path under the prefix got the outside refusal");
  const std::string_view part = std::string_view(path).substr(0, path.find_first_of("?#"));
  if (part.find("/..") != std::string::npos || has_escaped_dot_pair(part) || piece_reads_a_dot_segment(part))
    PT_FUZZ_CHECK(refusal.has_value(), "a dot segment was admitted");
  if (part.find('\\') != std::string::npos || part.find("%5c") != std::string::npos ||
      part.find("%5C") != std::string::npos)
    PT_FUZZ_CHECK(refusal.has_value(), "a backslash in the path part was admitted");
  if (plain_path_part(part, prefix)) PT_FUZZ_CHECK(!refusal, "a plain path was refused for its query");
  if (refusal) return 0;

  // libcurl would cut a URL short at a NUL, so the request layer must refuse it unsent.
  if (path.find('\0') != std::string::npos) {
    pt::HttpRequest req;
    req.url = "http://127.0.0.1:9" + path;
    auto sent = pt::test::send_and_wait(req);
    PT_FUZZ_CHECK(
        std::holds_alternative<pt::HttpError>(sent) && std::get<pt::HttpError>(sent).description == "builder error",
        "a URL holding a NUL was not refused before sending");
    return 0;
  }
  PT_FUZZ_CHECK(under(normalised_path(path), prefix), "an admitted path normalises outside the prefix");
  for (const std::string base : {"http://pt.test", "http://pt.test:8080/base"}) {
    const std::string base_path = base.find("/base") != std::string::npos ? "/base" : "";
    if (auto p = curl_path(base + path)) {
      PT_FUZZ_CHECK(under(*p, base_path + prefix), "libcurl resolves an admitted path outside the prefix");
      PT_FUZZ_CHECK(under(normalised_path(*p), base_path + prefix), "libcurl's path normalises outside the prefix");
    }
  }
  return 0;
}
