// The cloud file store's commands other than the upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace pt {

// Maps for the download's folder and file names: every character that is not alphanumeric
// (or "-", and for names also "." and "_") becomes one "_", so neither can hold a "/".
std::string sanitize_file_name(std::string_view name);
std::string sanitize_file_id(std::string_view id);

// The longest name of whole characters that fits `max_bytes` (a file system's limit on one
// name), keeping its extension; a name that fits is returned as it is.
inline constexpr std::size_t kDefaultNameMax = 255;
std::string fit_file_name(std::string_view name, std::size_t max_bytes);

struct LoftbinListQuery {
  std::optional<std::string> q, file_type, date_from, date_to;
  std::optional<std::uint32_t> limit, offset;
};
// The query of the list request ("" when no pair is made).
std::string loftbin_list_query(const LoftbinListQuery& query);

void register_loftbin_commands(CommandTable& table);

}  // namespace pt
