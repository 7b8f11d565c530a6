// upload_to_loftbin: one streamed multipart request per file, with progress events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace pt {

inline constexpr std::uint64_t kMaxUploadBytes = 524'288'000;  // 500 MiB
// Files sent at once, of all uploads together: as many connections to one host as a browser
// opens. Enough to hide the round trips of many small files, few enough that a burst of
// thousands holds a handful of descriptors and buffers, and that a slow link is not split
// among more transfers than finish sooner for it.
inline constexpr std::size_t kUploadsInFlight = 6;
inline constexpr const char* kUploadProgressEvent = "loftbin-upload-progress";

// The last component of a path as the part's file name; "file" when it has none.
std::string upload_local_name(std::string_view path);
// A failed reply's text, decoded by its content type's character set, cut to 200 characters.
std::string upload_error_snippet(const std::string& body, const std::string& content_type, bool body_read);

// What TestHooks::upload_file_hook is told before each check and each read of a file that an
// upload sends, on the thread doing it (the blocking pool); tests make a disk slow with it.
enum class UploadStep { Check, Read };

void register_upload_command(CommandTable& table);

}  // namespace pt
