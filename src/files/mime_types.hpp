#pragma once

#include <string>
#include <string_view>

namespace pt {

inline constexpr const char* kDefaultMimeType = "application/octet-stream";

// The MIME type of a file name by its extension (the text after the last dot; none when the
// only dot leads the name), letter case ignored; application/octet-stream when unknown.
std::string mime_type_for_name(std::string_view file_name);

}  // namespace pt
