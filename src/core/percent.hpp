#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pt {

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s);

// An identifier for one path segment, encoded; none for "." and "..", which would address
// another resource once a URL parser resolves them.
std::optional<std::string> encode_path_id(std::string_view id);

// The rejection for such an identifier.
std::string refused_id_error(std::string_view id);

}  // namespace pt
