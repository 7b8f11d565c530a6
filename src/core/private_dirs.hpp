// Folders that only this user can have. The temporary folder is shared by every account on the
// machine, so a name there that someone can guess is a name someone else can take first: what
// must be this user's own lives in $XDG_RUNTIME_DIR when that is private, and otherwise either
// under the user's home or under a name nobody could have made ahead of us.
#pragma once

#include <optional>
#include <string>

#include "core/env.hpp"

namespace pt {

// $XDG_RUNTIME_DIR when it is an absolute path to a real folder (not a link) of this user that
// nobody else may enter; none otherwise (unset, or shared as under `su` or some ssh set-ups).
std::optional<std::string> private_runtime_dir(const Environment& e);

// Opens `path` as a folder of this user's own, creating it 0700 when missing (its parent must be
// there): it must be a real folder, owned by this user, and is closed to everyone else (a looser
// mode of our own folder is tightened). The descriptor is O_DIRECTORY, close-on-exec; -1 with
// `error` (the system's text, or why the folder is not ours) on failure.
int open_own_folder(const std::string& path, std::string& error, bool* created = nullptr);

// The folder downloads go to, opened as by open_own_folder: "plumtrax" in a private
// $XDG_RUNTIME_DIR, else "plumtrax-<uid>" in the temporary folder; when someone else has that
// name (a folder or a link of theirs), a fresh one made by mkdtemp beside it, kept for the rest
// of the process. `created` tells whether this call made the folder.
struct DownloadFolder {
  int fd = -1;
  std::string path;
  bool created = false;
};
std::optional<DownloadFolder> open_download_folder(const Environment& e, std::string& error);

}  // namespace pt
