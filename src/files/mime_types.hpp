// The MIME type of a file name by its extension, from the system's MIME database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.hpp"

namespace pt {

inline constexpr const char* kDefaultMimeType = "application/octet-stream";

// Lower-case extensions to MIME types.
class MimeTable {
 public:
  // Reads the given files, most important first: a shared-mime-info "globs2" file (told by
  // its name) or a mime.types file ("type ext ext ..."). An extension takes the first type
  // found for it. The built-in table when none of the files can be read.
  static MimeTable load(const std::vector<std::string>& paths);
  static MimeTable built_in();

  std::optional<std::string> find(std::string_view lower_extension) const;
  bool from_database() const { return from_database_; }

 private:
  std::unordered_map<std::string, std::string> types_;
  bool from_database_ = false;
};

// Where the system keeps its MIME database: /etc/mime.types (registered types, as web
// servers send them), then shared-mime-info's globs2 files in the XDG data folders.
std::vector<std::string> system_mime_database_paths(const Environment& environment);
// The system's table, read once (by the process's own environment).
const MimeTable& system_mime_table();

// The type of a file name by its extension (the text after the last dot; none when the
// only dot leads the name), letter case ignored; application/octet-stream when unknown.
std::string mime_type_for_name(std::string_view file_name, const MimeTable& table);
std::string mime_type_for_name(std::string_view file_name);

}  // namespace pt
