/*
 * Checks UTF-8 strictly, replaces bytes that start no valid sequence with U+FFFD, and compares
 * ASCII letters without regard to case or the locale. next_utf8_char uses is_valid_utf8 on a
 * single sequence, and lossy_utf8 and utf8_prefix_length step through text with it, so neither
 * ever splits a multi-byte character. The ASCII helpers change only A to Z and a to z; every other
 * byte passes through unchanged.
 */
#include "core/utf8.hpp"

#include <algorithm>

namespace pt {

// Lead bytes 0x80 to 0xBF and 0xF8 to 0xFF fall to the else and fail. Overlong forms also fail: C0
// 80 decodes to 0, which is below 0x80 for length 2.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The input is not checked, so the caller must pass a scalar no greater than 0x10FFFF. For
// example, U+1F600 takes the four-byte branch and gives F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Requires i < s.size(). A bad lead byte returns length 1 so the caller resumes at the very next
// byte, which may itself start a valid sequence.
std::size_t next_utf8_char(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::uint32_t cp = 0;
  // A real U+FFFD in the input (EF BF BD) decodes with length 3 and is copied as it is; only a
  // length-1 replacement writes new bytes.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    len = next_utf8_char(s, i, cp);
    // A U+FFFD of length 1 is a byte that starts no valid sequence.
    if (cp == 0xFFFD && len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, len));
  }
  return out;
}

std::size_t utf8_prefix_length(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::uint32_t cp = 0;
  // Stops after n scalars or at the end of s. For "héllo" with n=2, 'h' takes 1 byte and 'é' takes
  // 2, giving 3.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += next_utf8_char(s, i, cp);
  return i;
}

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool same_ci(char a, char b) { return lower(a) == lower(b); }
}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower(c);
  return r;
}

std::string upper_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper(c);
  return r;
}

char upper_ascii(char c) { return upper(c); }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_ci);
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_ascii_ci(s.substr(0, prefix.size()), prefix);
}

bool contains_ascii_ci(std::string_view s, std::string_view needle) {
  // An empty needle always matches, as it does for std::string_view::find.
  return needle.empty() || std::search(s.begin(), s.end(), needle.begin(), needle.end(), same_ci) != s.end();
}

}  // namespace pt
