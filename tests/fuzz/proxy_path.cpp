// The tasks and quick-chat proxies' path guard. The first byte picks the proxy, the rest is
// the path. Properties: a path outside the prefix gets the proxy's own refusal; every
// spelling of a parent segment that the guard must catch is refused; and an admitted path,
// resolved from a base URL both by libcurl's URL parser and by RFC 3986 dot-segment removal
// after decoding escaped unreserved characters (a backslash counting as "/"), stays under
// the prefix.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "core/http.hpp"
#include "fuzz_support.hpp"
#include "workspace/commands.hpp"
#include "../support/http_wait.hpp"

namespace {

using pt::fuzz::hex_value;
using pt::fuzz::is_unreserved;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || starts_with(path, std::string(prefix) + "/");
}

// Decodes only the escapes of unreserved characters, as URL normalisation may.
std::string decode_unreserved(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      const auto c = static_cast<unsigned char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      if (is_unreserved(c)) {
        out += static_cast<char>(c);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (starts_with(in, "../")) in.erase(0, 3);
    else if (starts_with(in, "./")) in.erase(0, 2);
    else if (starts_with(in, "/./")) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (starts_with(in, "/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") in.clear();
    else {
      const auto next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string normalised_path(std::string_view path) {
  std::string p(path.substr(0, path.find_first_of("?#")));
  for (auto& c : p)
    if (c == '\\') c = '/';
  return remove_dot_segments(decode_unreserved(p));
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

bool piece_reads_dot_dot(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    std::string piece(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (piece == "..") return true;
    std::string dotted;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '%' && i + 2 < piece.size() && piece[i + 1] == '2' && (piece[i + 2] == 'e' || piece[i + 2] == 'E')) {
        dotted += '.';
        i += 2;
      } else {
        dotted += piece[i];
      }
    }
    if (dotted == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool has_escaped_dot_pair(std::string_view path) {
  for (std::size_t i = 0; i + 6 <= path.size(); ++i) {
    auto esc = [&](std::size_t k) {
      return path[k] == '%' && path[k + 1] == '2' && (path[k + 2] == 'e' || path[k + 2] == 'E');
    };
    if (esc(i) && esc(i + 3)) return true;
  }
  return false;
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
  if (path.find("/..") != std::string::npos || has_escaped_dot_pair(path) || piece_reads_dot_dot(path))
    PT_FUZZ_CHECK(refusal.has_value(), "a parent segment was admitted");
  if (refusal) return 0;

  // libcurl would cut a URL short at a NUL, so the request layer must refuse it unsent.
  if (path.find('\0') != std::string::npos) {
    pt::HttpRequest req;
    req.url = "http://127.0.0.1:9" + path;
    auto sent = pt::test::send_and_wait(req);
    PT_FUZZ_CHECK(std::holds_alternative<pt::HttpError>(sent) &&
                      std::get<pt::HttpError>(sent).description == "builder error",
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
