/*
 * Percent-encodes every byte outside the URL unreserved set, and refuses identifiers that would
 * change a URL's path.
 */
#include "core/percent.hpp"

namespace pt {

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then the low one: a space (0x20) becomes %20, and byte 0xE9 becomes
      // %E9.
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> encode_path_id(std::string_view id) {
  // Only "." and ".." exactly are refused; "..." or "a.." are encoded unchanged.
  if (id == "." || id == "..") return std::nullopt;
  return percent_encode(id);
}

std::string refused_id_error(std::string_view id) { return "Invalid identifier: \"" + std::string(id) + "\""; }

}  // namespace pt
