#include "core/process.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {

bool open_with_default_app(Runtime& runtime, const std::string& target, std::string& error) {
  if (target.empty() || target[0] == '-') {
    error = "refusing to open a target that reads as an option";
    return false;
  }
  // Started directly, so nothing in the target is interpreted by a shell.
  return start_program(runtime, kDefaultOpener, {target}, error);
}

}  // namespace pt::fw
