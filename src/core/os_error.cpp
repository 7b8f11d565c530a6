#include "core/os_error.hpp"

#include <system_error>

namespace pt {

// The category's message is the C library's description, without strerror's shared buffer.
std::string os_error_text(int err) { return os_error_text(err, std::generic_category().message(err)); }

std::string os_error_text(int err, std::string_view description) {
  return std::string(description) + " (os error " + std::to_string(err) + ")";
}

}  // namespace pt
