// The one spelling of a system error in messages: "<description> (os error N)".
#pragma once

#include <string>

namespace pt {

std::string os_error_text(int err);

}  // namespace pt
