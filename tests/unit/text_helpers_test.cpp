// The shared text, path and error helpers every layer uses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "files/path_util.hpp"

namespace pt {
namespace {

// next_utf8_char returns how many bytes it consumed and writes the code point. Any bad start
// (overlong, surrogate, past the maximum, cut short, a stray continuation or an impossible byte)
// consumes exactly one byte and yields U+FFFD, so a decoding loop always advances. is_valid_utf8
// agrees case by case.
TEST(Utf8, NextCharDecodesScalarsAndStandsBadBytesAlone) {
  struct Case {
    std::string text;
    std::size_t len;
    std::uint32_t cp;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 1, 0xFFFD},          // overlong "/"
      {"\xED\xA0\x80", 1, 0xFFFD},      // surrogate
      {"\xF4\x90\x80\x80", 1, 0xFFFD},  // past U+10FFFF
      {"\xE2\x82", 1, 0xFFFD},          // cut short
      {"\x80", 1, 0xFFFD},              // a lone continuation byte
      {"\xFF", 1, 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::uint32_t cp = 0;
    EXPECT_EQ(next_utf8_char(c.text, 0, cp), c.len);
    EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(is_valid_utf8(c.text), c.cp != 0xFFFD);
  }
  // Each bad byte gets its own replacement, so the cut-short three-byte tail at the end yields two
  // replacements, not one.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b\xC3\xA9\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Returns the number of bytes covering the first n characters, clamped to the text length when n
// runs past the end. In the fifth case a two-byte then a three-byte character with n = 2 gives 2 +
// 3 = 5.
TEST(Utf8, PrefixLengthNeverCutsACharacter) {
  struct Case {
    std::string text;
    std::size_t n, bytes;
  };
  const Case cases[] = {
      {"", 3, 0},
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 9, 3},
      {"\xC3\xA9\xE2\x82\xAC"
       "x",
       1, 2},
      {"\xC3\xA9\xE2\x82\xAC"
       "x",
       2, 5},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, 4},
      {"\xFF\xFE"
       "a",
       2, 2},  // a byte that is not UTF-8 counts as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " n=" + std::to_string(c.n));
    EXPECT_EQ(utf8_prefix_length(c.text, c.n), c.bytes);
  }
}

// Only A-Z and a-z change. Every other byte, including multi-byte sequences and invalid bytes, is
// copied unchanged, so output length always equals input length.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Get", "get", "GET"},
      {" pAtCh-1_Z@[`{", " patch-1_z@[`{", " PATCH-1_Z@[`{"},
      // other characters' bytes stay as they are, whatever the locale
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {"I\xC4\xB1", "i\xC4\xB1", "I\xC4\xB1"},
      {"\xFF\xC0", "\xFF\xC0", "\xFF\xC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(lower_ascii(c.text), c.lower);
    EXPECT_EQ(upper_ascii(c.text), c.upper);
  }
}

// Equality is checked both ways round. starts_with and contains look for b inside a, and an empty
// b matches. The "[" against "{" case shows that folding tests for a letter rather than flipping
// the 0x20 bit.
TEST(AsciiCase, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string a, b;
    bool equal, starts, contains;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true, true, true},
      {"HTTP/1.1 200", "http/", false, true, true},
      {"Location: x", "location:", false, true, true},
      {"x-Location:", "location:", false, false, true},
      {"/a%2E%2e/b", "%2e%2e", false, false, true},
      {"%2", "%2e", false, false, false},
      {"\xC3\x89", "\xC3\xA9", false, false, false},  // no folding beyond ASCII
      {"[", "{", false, false, false},                // 0x5B and 0x7B differ by 0x20 but are not letters
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(equal_ascii_ci(c.a, c.b), c.equal);
    EXPECT_EQ(equal_ascii_ci(c.b, c.a), c.equal);
    EXPECT_EQ(starts_with_ascii_ci(c.a, c.b), c.starts);
    EXPECT_EQ(contains_ascii_ci(c.a, c.b), c.contains);
  }
}

// The text is the system description followed by "(os error N)". An unknown code is still
// formatted rather than rejected. The expected numbers follow the platform's errno values.
TEST(OsError, DescriptionAndNumber) {
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"}, {EACCES, "Permission denied (os error 13)"},
      {EISDIR, "Is a directory (os error 21)"},           {ELOOP, "Too many levels of symbolic links (os error 40)"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.err), c.text);
}

// A slash is inserted only when dir does not already end in one, so an empty dir gives a leading
// slash. Doubled slashes and ".." pass through untouched.
TEST(PathJoin, OneSlashBetweenAndNothingNormalised) {
  struct Case {
    std::string dir, name, joined;
  };
  const Case cases[] = {
      {"/tmp", "plumtrax", "/tmp/plumtrax"},
      {"/tmp/", "plumtrax", "/tmp/plumtrax"},
      {"/", "x", "/x"},
      {"", "x", "/x"},
      {"a//", "b", "a//b"},
      {"/a", "../b", "/a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.dir, c.name), c.joined);
}

}  // namespace
}  // namespace pt
