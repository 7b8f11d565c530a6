// The text of a failed reply and its snippet. The input is the content type and the body,
// NUL-separated. Properties: the text is well-formed UTF-8 whatever the bytes and charset; a
// UTF-8 body without a byte-order mark reads unchanged; the snippet is "empty response body"
// exactly for an empty text, else the text whole when it has at most 160 characters, else its
// first 160 characters and "..."; and as a log line carries it, the snippet or the raw body
// holds no control character, line or paragraph separator or invalid byte, and a text
// without any stands unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "fuzz_support.hpp"
#include "workspace/frame.hpp"

namespace {

bool breaks_a_line(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pt::fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view content_type = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  pt::HttpResponse r;
  r.status = 500;
  r.content_type = std::string(content_type);
  r.body = std::string(body);
  r.body_read = true;
  const std::string text = pt::reply_text(r);
  std::vector<char32_t> chars;
  PT_FUZZ_CHECK(pt::fuzz::decode_utf8(text, &chars), "a reply's text is not well-formed UTF-8");
  std::string type_lower(content_type);
  for (auto& c : type_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool plain_utf8 = type_lower.find("charset") == std::string::npos && body.substr(0, 3) != "\xEF\xBB\xBF" &&
                          body.substr(0, 2) != "\xFF\xFE" && body.substr(0, 2) != "\xFE\xFF";
  if (plain_utf8 && pt::fuzz::decode_utf8(body)) PT_FUZZ_CHECK(text == body, "a UTF-8 reply was changed");

  const std::string snippet = pt::reply_snippet(r);
  if (text.empty()) {
    PT_FUZZ_CHECK(snippet == "empty response body", "an empty reply's snippet is wrong");
  } else if (chars.size() <= 160) {
    PT_FUZZ_CHECK(snippet == text, "a short reply was cut");
  } else {
    std::vector<char32_t> snippet_chars;
    PT_FUZZ_CHECK(pt::fuzz::decode_utf8(snippet, &snippet_chars), "a snippet is not well-formed UTF-8");
    PT_FUZZ_CHECK(snippet.size() > 3 && snippet.compare(snippet.size() - 3, 3, "...") == 0,
                  "a cut snippet has no mark");
    PT_FUZZ_CHECK(
        snippet_chars.size() == 163 && text.compare(0, snippet.size() - 3, snippet, 0, snippet.size() - 3) == 0,
        "a cut snippet is not the text's first 160 characters");
  }
  r.body_read = false;
  PT_FUZZ_CHECK(pt::reply_snippet(r) == "empty response body", "an unread reply's snippet is wrong");

  // As a log line carries them, the snippet and the raw bytes alike.
  for (const std::string_view t : {std::string_view(snippet), body}) {
    const std::string logged = pt::escape_for_log(t);
    std::vector<char32_t> logged_chars, given;
    PT_FUZZ_CHECK(pt::fuzz::decode_utf8(logged, &logged_chars), "a logged text is not well-formed UTF-8");
    bool plain = pt::fuzz::decode_utf8(t, &given);
    for (char32_t c : logged_chars) PT_FUZZ_CHECK(!breaks_a_line(c), "a control or line separator reaches the log");
    for (char32_t c : given) plain = plain && !breaks_a_line(c);
    if (plain) PT_FUZZ_CHECK(logged == t, "a text without controls was changed for the log");
  }
  return 0;
}
