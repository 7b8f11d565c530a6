// Reply bodies as UTF-8 text, whatever character set their content type names.
#pragma once

#include <string>
#include <string_view>

namespace pt {

// The charset parameter of a content type, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type);

// `body` decoded to UTF-8: a byte-order mark decides first, else the content type's charset,
// else UTF-8. A charset the system cannot convert reads as UTF-8. Bytes that cannot be
// decoded become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace pt
