#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pt {

bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp);
// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace pt
