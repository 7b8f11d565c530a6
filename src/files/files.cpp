/*
 * Fills a command table with four groups of file commands: LoftBin, upload, watched folders and
 * the quick action.
 */
#include "files/files.hpp"

#include "files/finder_action.hpp"
#include "files/loftbin.hpp"
#include "files/upload.hpp"
#include "files/watched_folders.hpp"

namespace pt {

void register_files_commands(CommandTable& table) {
  register_loftbin_commands(table);
  register_upload_command(table);
  register_watch_commands(table);
  register_finder_action_commands(table);
}

}  // namespace pt
