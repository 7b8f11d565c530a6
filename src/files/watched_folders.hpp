// The watched-folder list and its file ("watched_folders.json" under ".plumtrax" in the home
// directory), and the start-up restore of the watches.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/app_state.hpp"
#include "core/command.hpp"
#include "core/env.hpp"
#include "core/record.hpp"

namespace pt {

// The argument `req` of watch_folder.
struct WatchFolderRequest {
  std::string path;
  bool recursive = false;
};

template <>
struct RecordDef<WatchedFolder> {
  static constexpr std::string_view name = "WatchedFolder";
  static constexpr auto fields =
      std::make_tuple(field("path", &WatchedFolder::path), field("recursive", &WatchedFolder::recursive));
};

template <>
struct RecordDef<WatchFolderRequest> {
  static constexpr std::string_view name = "WatchFolderRequest";
  static constexpr auto fields =
      std::make_tuple(field("path", &WatchFolderRequest::path), field("recursive", &WatchFolderRequest::recursive));
};

std::optional<std::string> watched_folders_persist_path(const Environment& environment);
// The list a file text holds; none when the text is not exactly one array of folders.
std::optional<std::vector<WatchedFolder>> parse_watched_folders(std::string_view text);
// The persisted list; a missing file gives an empty list, and so does an unreadable or
// malformed one, which is first moved aside ("….unreadable-<time>") with a warning naming it.
std::vector<WatchedFolder> load_watched_folders(const Environment& environment);
// Replaces the file atomically; failures are logged, never reported.
void save_watched_folders(const Environment& environment, const std::vector<WatchedFolder>& folders);
// Re-watches the listed folders (each once, however often it is listed) and writes the list
// back when it dropped some. Waits for a watch command under way.
void restore_watched_folders(CommandContext& ctx);
// The same in the runtime's lane for tree walks, for the start-up: nothing waits for it.
void start_restoring_watched_folders(CommandContext& ctx);

}  // namespace pt

namespace pt {

// watch_folder, unwatch_folder and get_watched_folders.
void register_watch_commands(CommandTable& table);

}  // namespace pt
