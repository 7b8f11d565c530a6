// The quick action that sends files from the file manager to LoftBin: on macOS a workflow bundle
// among the resources, copied into the user's Services folder and registered with
// LaunchServices; on Linux entries in the context menus of the common file managers.
#pragma once

#include <string>

#include "core/command.hpp"
#include "core/env.hpp"

namespace pt {

inline constexpr const char* kWorkflowResource = "resources/macos/SendToLoftBin.workflow";
inline constexpr const char* kRegistrationTool =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
// What both platforms' quick actions answer when there is no home folder to put them in.
inline constexpr const char* kNoHome = "Cannot determine home directory";

// Copies a directory tree; false with the first file error's text.
bool copy_dir_recursive(const std::string& from, const std::string& to, std::string& error);

// The macOS build's quick action: the workflow bundle in ~/Library/Services. Built and tested on
// every platform; only the macOS build's commands use it.
Outcome install_workflow_bundle(AppHandle& app, const Environment& environment);
Outcome uninstall_workflow_bundle(const Environment& environment);
Outcome workflow_bundle_installed(const Environment& environment);

// Elsewhere: a "Send to LoftBin" entry in the menus of the file managers (a Nautilus script, a
// Dolphin service menu, a Nemo action) that runs this executable with "--loftbin-upload" and the
// selected paths. Uninstalling removes only files that carry the entries' marker.
Outcome install_file_manager_actions(const Environment& environment);
Outcome uninstall_file_manager_actions(const Environment& environment);
Outcome file_manager_actions_installed(const Environment& environment);

// install_finder_action, uninstall_finder_action and check_finder_action_installed, each
// on the platform's own quick action.
void register_finder_action_commands(CommandTable& table);

}  // namespace pt
