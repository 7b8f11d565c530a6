// The watched-folder list and its file ("watched_folders.json" under ".plumtrax" in the home
// directory), and the start-up restore of the watches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/command.hpp"

namespace pt {

std::optional<std::string> watched_folders_persist_path();
// The persisted list; a missing, unreadable or malformed file gives an empty list, silently.
std::vector<WatchedFolder> load_watched_folders();
void save_watched_folders(const std::vector<WatchedFolder>& folders);
// Re-watches the persisted folders once at start-up (the setup step).
void restore_watched_folders(CommandContext& ctx);

}  // namespace pt
