// The watched-folder file as read at start-up. The input is the file's bytes. Properties: a
// text that reads is one JSON array of {path, recursive} (object or array form), each folder
// exactly as the file gave it, in order; what save writes reads back to the same list; and a
// text that is not UTF-8, holds a NUL or a byte-order mark, or repeats any key inside a
// folder never reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "files/watched_folders.hpp"
#include "fuzz_support.hpp"

namespace {

bool folder_is(const pt::WatchedFolder& f, const pt::Json& given) {
  const pt::Json* path = nullptr;
  const pt::Json* recursive = nullptr;
  if (given.is_object()) {
    if (given.contains("path")) path = &given["path"];
    if (given.contains("recursive")) recursive = &given["recursive"];
  } else if (given.is_array() && given.size() == 2) {
    path = &given[0];
    recursive = &given[1];
  }
  return path && recursive && path->is_string() && recursive->is_boolean() && *path == f.path &&
         *recursive == f.recursive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pt::fuzz::as_text(data, size);
  const auto folders = pt::parse_watched_folders(text);
  if (!folders) return 0;
  PT_FUZZ_CHECK(pt::fuzz::decode_utf8(text), "a file that is not UTF-8 was read");
  PT_FUZZ_CHECK(text.find('\0') == std::string_view::npos && text.substr(0, 3) != "\xEF\xBB\xBF",
                "a file holding a NUL byte or a byte-order mark was read");
  const auto parsed = pt::parse_json_strict(text);
  PT_FUZZ_CHECK(parsed && parsed->value.is_array() && parsed->value.size() == folders->size(),
                "a file that is not one array of folders was read");
  for (std::size_t i = 0; i < folders->size(); ++i) {
    PT_FUZZ_CHECK(folder_is((*folders)[i], parsed->value[i]), "a folder differs from the file's");
    PT_FUZZ_CHECK(!parsed->repeated_keys.count("/" + std::to_string(i)), "a folder that repeats a key was read");
  }
  const std::string saved = pt::to_ordered_json(*folders).dump();
  const auto again = pt::parse_watched_folders(saved);
  PT_FUZZ_CHECK(again && *again == *folders, "a saved list does not read back to itself");
  return 0;
}
