#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pt {

bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp);
// Decodes the scalar that starts at s[i] into `cp` and returns its length; a byte that does not
// start a valid sequence stands alone as U+FFFD, with length 1.
std::size_t next_utf8_char(std::string_view s, std::size_t i, std::uint32_t& cp);
// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The length in bytes of the first `n` scalars of `s` (a byte that starts no valid sequence
// counts as one), so that `s.substr(0, length)` never cuts a character.
std::size_t utf8_prefix_length(std::string_view s, std::size_t n);

// ASCII letter case, whatever the process's locale: the bytes of other characters stay as they
// are (names, labels, extensions, HTTP methods and header names, key names).
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
char upper_ascii(char c);
bool equal_ascii_ci(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool contains_ascii_ci(std::string_view s, std::string_view needle);

}  // namespace pt
