// The records of the cloud file store: service replies (read), command results (written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/record.hpp"

namespace pt {

// A file size the service sends as a JSON integer or as a decimal text; the key is required,
// its value may be null.
struct FileSize {
  // nullopt stands for a JSON null; to_ordered_json below writes it back as null.
  std::optional<std::int64_t> bytes;
  bool operator==(const FileSize&) const = default;
};

// Reads a size: null, an integer within i64, or a signed decimal text. Fails with
// "i64 overflow", "cannot parse '{}' as i64" or "unexpected type for i64 field: {}".
bool deser_i64_or_string(const Json& v, std::optional<std::int64_t>& out, std::string& err);

// Reading delegates entirely to deser_i64_or_string, so both 42 and "42" give bytes 42, and any
// error text lands in err.
template <>
inline bool read_value<FileSize>(const Json& v, const ReadContext&, FileSize& out, std::string& err) {
  return deser_i64_or_string(v, out.bytes, err);
}
// Writes a bare number or null, not an object, so a size of 1024 appears as 1024.
template <>
inline OrderedJson to_ordered_json<FileSize>(const FileSize& value) {
  return value.bytes ? OrderedJson(*value.bytes) : OrderedJson(nullptr);
}

// A file as the service describes it. Every member except file_size is optional, and file_size's
// key is required even when its value is null.
struct LoftbinFileEntry {
  std::optional<std::string> id;
  std::optional<std::string> filename;
  FileSize file_size;
  std::optional<std::string> file_size_formatted;
  std::optional<std::string> mime_type;
  std::optional<std::string> created_at;
  std::optional<bool> is_public;
  std::optional<std::string> share_url;
  std::optional<std::string> shared_at;
};

// The list reply. files may be absent, which list_files treats as an empty list, and total may be
// absent, which list_files replaces with the list's length.
struct LoftbinListResponse {
  bool ok = false;
  std::optional<std::vector<LoftbinFileEntry>> files;
  std::optional<std::int64_t> total;
};

struct LoftbinShareResponse {
  bool ok = false;
  std::optional<LoftbinFileEntry> file;
};

// The reply to disabling every share; disabled is the count that unshare_all returns.
struct LoftbinDisableAllResponse {
  bool ok = false;
  std::int64_t disabled = 0;
};

struct LoftbinUploadResponse {
  bool ok = false;
  std::optional<std::vector<LoftbinFileEntry>> files;
};

// The result written to the list command: unlike the reply, files and total are always present.
struct LoftbinListResult {
  std::vector<LoftbinFileEntry> files;
  std::int64_t total = 0;
};

// A file reported in an upload result; its size is a plain optional integer rather than a
// FileSize, and its id and filename are required strings.
struct LoftbinFileResult {
  std::string id;
  std::string filename;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> file_size_formatted;
  std::optional<std::string> mime_type;
};

struct LoftbinFileError {
  std::string path;
  std::string error;
};

// ok starts true, unlike the replies, whose ok starts false.
struct LoftbinUploadResult {
  bool ok = true;
  std::vector<LoftbinFileResult> uploaded;
  std::vector<LoftbinFileError> failed;
};

// Progress of one file in an upload: index and total place it in the batch, and error and file_id
// are present only when set.
struct LoftbinUploadProgress {
  std::string path;
  std::string filename;
  std::string status;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  std::optional<std::string> file_id;
};

// Each RecordDef pairs a record name with a tuple of fields, each tying a snake_case JSON key to a
// member.
template <>
struct RecordDef<LoftbinFileEntry> {
  using R = LoftbinFileEntry;
  static constexpr std::string_view name = "LoftbinFileEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("filename", &R::filename), field("file_size", &R::file_size),
                      field("file_size_formatted", &R::file_size_formatted), field("mime_type", &R::mime_type),
                      field("created_at", &R::created_at), field("is_public", &R::is_public),
                      field("share_url", &R::share_url), field("shared_at", &R::shared_at));
};

template <>
struct RecordDef<LoftbinListResponse> {
  using R = LoftbinListResponse;
  static constexpr std::string_view name = "LoftbinListResponse";
  // `total` may be left off the end of the array form.
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field("files", &R::files), defaulted_field("total", &R::total));
};

template <>
struct RecordDef<LoftbinShareResponse> {
  using R = LoftbinShareResponse;
  static constexpr std::string_view name = "LoftbinShareResponse";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), field("file", &R::file));
};

template <>
struct RecordDef<LoftbinDisableAllResponse> {
  using R = LoftbinDisableAllResponse;
  static constexpr std::string_view name = "LoftbinDisableAllResponse";
  // disabled is a defaulted field, like total in the list reply; its member initializer is 0.
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), defaulted_field("disabled", &R::disabled));
};

template <>
struct RecordDef<LoftbinUploadResponse> {
  using R = LoftbinUploadResponse;
  static constexpr std::string_view name = "LoftbinUploadResponse";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), field("files", &R::files));
};

template <>
struct RecordDef<LoftbinListResult> {
  using R = LoftbinListResult;
  static constexpr std::string_view name = "LoftbinListResult";
  // Both fields are plain fields, so total is always written, even when it is 0.
  static constexpr auto fields = std::make_tuple(field("files", &R::files), field("total", &R::total));
};

template <>
struct RecordDef<LoftbinFileResult> {
  using R = LoftbinFileResult;
  static constexpr std::string_view name = "LoftbinFileResult";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("filename", &R::filename), field("file_size", &R::file_size),
                      field("file_size_formatted", &R::file_size_formatted), field("mime_type", &R::mime_type));
};

template <>
struct RecordDef<LoftbinFileError> {
  using R = LoftbinFileError;
  static constexpr std::string_view name = "LoftbinFileError";
  static constexpr auto fields = std::make_tuple(field("path", &R::path), field("error", &R::error));
};

template <>
struct RecordDef<LoftbinUploadResult> {
  using R = LoftbinUploadResult;
  static constexpr std::string_view name = "LoftbinUploadResult";
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field("uploaded", &R::uploaded), field("failed", &R::failed));
};

template <>
struct RecordDef<LoftbinUploadProgress> {
  using R = LoftbinUploadProgress;
  static constexpr std::string_view name = "LoftbinUploadProgress";
  static constexpr auto fields = std::make_tuple(
      field("path", &R::path), field("filename", &R::filename), field("status", &R::status), field("index", &R::index),
      field("total", &R::total), field("error", &R::error), field("file_id", &R::file_id));
};

}  // namespace pt
