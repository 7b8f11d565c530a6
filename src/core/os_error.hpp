// The one spelling of a system error in messages: "<description> (os error N)".
#pragma once

#include <string>
#include <string_view>

namespace pt {

std::string os_error_text(int err);
// The same spelling with another description of the error than the C library's.
std::string os_error_text(int err, std::string_view description);

}  // namespace pt
