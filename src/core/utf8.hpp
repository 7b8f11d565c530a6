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
// `s` with A-Z lowered and every other byte as it is (names, labels, extensions).
std::string lower_ascii(std::string_view s);

}  // namespace pt
