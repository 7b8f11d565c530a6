// The Finder quick action: a workflow bundle among the resources, copied into the user's
// Services folder and registered with LaunchServices.
#pragma once

#include <string>

#include "core/command.hpp"

namespace pt {

inline constexpr const char* kWorkflowResource = "resources/macos/SendToLoftBin.workflow";
inline constexpr const char* kRegistrationTool =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

// Copies a directory tree; false with the first file error's text.
bool copy_dir_recursive(const std::string& from, const std::string& to, std::string& error);

void register_finder_action_commands(CommandTable& table);

}  // namespace pt
