// Where a local path really leads, and opening a file by such a path without following any
// symbolic link: an upload a link asks for shows each file's real place before anything is
// sent, and then sends exactly that file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace pt {

struct LocalPathFacts {
  std::string path;                 // as given
  std::optional<std::string> real;  // absolute, no "." or "..", links resolved; none for a relative path
  // "file", "folder", "other" (device, pipe, socket), "missing", "unreachable" (no permission,
  // a loop of links), or "relative" (not resolved: a relative path names nothing by itself)
  std::string kind;
  bool through_link = false;  // a symbolic link was followed on the way
};

template <>
struct RecordDef<LocalPathFacts> {
  using R = LocalPathFacts;
  static constexpr std::string_view name = "LocalPathFacts";
  static constexpr auto fields = std::make_tuple(field("path", &R::path), field("real", &R::real),
                                                 field("kind", &R::kind), field("throughLink", &R::through_link));
};

// The answer to the page's question where some paths lead; `home` lets it write the home folder as "~".
struct LocalPathsDescription {
  std::string home;
  std::vector<LocalPathFacts> paths;
};

template <>
struct RecordDef<LocalPathsDescription> {
  using R = LocalPathsDescription;
  static constexpr std::string_view name = "LocalPathsDescription";
  static constexpr auto fields = std::make_tuple(field("home", &R::home), field("paths", &R::paths));
};

// Resolves as the system does when it opens the path, one component at a time. A path that
// does not lead anywhere keeps its resolved part, then the rest with only "." dropped.
LocalPathFacts describe_local_path(const std::string& path);

// Whether `path` is absolute with no empty, "." or ".." component: what describe_local_path
// answers as `real`.
bool is_real_path(const std::string& path);

// Opens a file by a real path, refusing a symbolic link anywhere on the way (errno ELOOP or
// ENOTDIR) and a path that is not real (EINVAL). `flags` as for open(2); -1 on failure.
int open_without_links(const std::string& real, int flags);

}  // namespace pt
