#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/charset.hpp"

namespace pt::test {
namespace {

TEST(ReplyCharset, DecodesWhateverCharsetTheReplyNames) {
  struct Case {
    std::string body, content_type, text;
  };
  const std::vector<Case> cases = {
      {"\x93\xFA\x96\x7B\x8C\xEA\x83\x47\x83\x89\x81\x5B\xB1", "text/plain; charset=Shift_JIS",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\xEF\xBD\xB1"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2\x2C\x20\xEC\xE8\xF0", "text/html; charset=windows-1251",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
      {"\xEF\xDB\xC9\xC2\xCB\xC1", "text/plain; charset=\"KOI8-R\"",
       "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},
      {"\xB4\xED\xCE\xF3", "text/plain; charset=gb18030", "\xE9\x94\x99\xE8\xAF\xAF"},
      // UTF-16 without a mark is little-endian; a mark wins over the label.
      {std::string("\xA8\x30\xE9\x30\xFC\x30", 6), "text/plain; charset=utf-16",
       "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC"},
      {std::string("\x30\xA8\x30\xE9", 4), "text/plain; charset=UTF-16BE", "\xE3\x82\xA8\xE3\x83\xA9"},
      {std::string("\xFE\xFF\x30\xA8", 4), "text/plain; charset=windows-1251", "\xE3\x82\xA8"},
      // What cannot be decoded becomes U+FFFD, one per code unit, and the rest still reads.
      {std::string("\x3D\xD8"
                   "a\0",
                   4),
       "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD"
       "a"},
      {std::string("a\0b", 3), "text/plain; charset=utf-16le", "a\xEF\xBF\xBD"},
      {"ok\x93", "text/plain; charset=shift_jis", "ok\xEF\xBF\xBD"},
      // windows-1252 as browsers read it, for the Latin-1 labels too.
      {"\x80\x81\xE9", "text/plain; charset=iso-8859-1", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},
      // Unknown, or not a plain name: read as UTF-8.
      {"caf\xC3\xA9\xFF", "text/plain; charset=x-no-such-charset", "caf\xC3\xA9\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "text/plain; charset=\"koi8-r//TRANSLIT\"", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
  }
}

TEST(ReplyCharset, CharsetParameter) {
  EXPECT_EQ(charset_of("text/plain; charset=UTF-8"), "utf-8");
  EXPECT_EQ(charset_of("text/plain;charset=\"Shift_JIS\"; format=flowed"), "shift_jis");
  EXPECT_EQ(charset_of("text/plain; format=flowed; charset=koi8-r"), "koi8-r");
  EXPECT_EQ(charset_of("text/plain; xcharset=koi8-r"), "");
  EXPECT_EQ(charset_of("text/plain"), "");
}

}  // namespace
}  // namespace pt::test
