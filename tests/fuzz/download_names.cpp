// The download's folder and file names. The input is the service's file id and file name,
// NUL-separated. Properties: neither mapped name holds "/" or a NUL, and the id never maps to
// "." or ".."; the name maps to "." or ".." only when it is exactly that (the download then
// refuses to write); each character is kept or becomes one "_" (ASCII letters, digits, "-",
// and for names "." and "_" kept; other ASCII replaced); a map applied twice changes nothing,
// and mapping the name first does not change the id's map; and the file's path stays one
// folder below the download directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/loftbin.hpp"
#include "fuzz_support.hpp"

namespace {

bool ascii_kept(char32_t c, bool name) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         (name && (c == '.' || c == '_'));
}

void check_map(const std::string& in, const std::string& out, bool name) {
  PT_FUZZ_CHECK(out.find('/') == std::string::npos && out.find('\0') == std::string::npos,
                "a mapped name holds a separator");
  std::vector<char32_t> in_chars, out_chars;
  PT_FUZZ_CHECK(pt::fuzz::decode_utf8(out, &out_chars), "a mapped name is not UTF-8");
  if (!pt::fuzz::decode_utf8(in, &in_chars)) return;  // the page's texts are always UTF-8
  PT_FUZZ_CHECK(in_chars.size() == out_chars.size(), "a map changed the number of characters");
  for (std::size_t i = 0; i < in_chars.size(); ++i) {
    const char32_t a = in_chars[i], b = out_chars[i];
    PT_FUZZ_CHECK(b == a || b == U'_', "a character became something other than itself or _");
    if (a < 0x80) PT_FUZZ_CHECK((b == a) == ascii_kept(a, name) || a == U'_', "an ASCII character was judged wrongly");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pt::fuzz::as_text(data, size);
  const std::size_t cut = text.find('\0');
  const std::string id(text.substr(0, cut));
  const std::string filename(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));

  const std::string safe_id = pt::sanitize_file_id(id);
  const std::string safe_name = pt::sanitize_file_name(filename);
  check_map(id, safe_id, false);
  check_map(filename, safe_name, true);

  PT_FUZZ_CHECK(safe_id != "." && safe_id != "..", "an id maps to a dot folder");
  PT_FUZZ_CHECK((safe_name == "." || safe_name == "..") == (filename == "." || filename == ".."),
                "a name that is not a dot name maps to one");

  PT_FUZZ_CHECK(pt::sanitize_file_id(safe_id) == safe_id, "the id map is not stable");
  PT_FUZZ_CHECK(pt::sanitize_file_name(safe_name) == safe_name, "the name map is not stable");
  PT_FUZZ_CHECK(pt::sanitize_file_id(pt::sanitize_file_name(id)) == safe_id, "the maps disagree on an id");

  if (safe_name.empty() || safe_name == "." || safe_name == "..") return 0;  // refused at the write
  namespace fs = std::filesystem;
  const fs::path dir = "/tmp/plumtrax";
  const fs::path file = (dir / safe_id / safe_name).lexically_normal();
  const fs::path rel = file.lexically_relative(dir);
  PT_FUZZ_CHECK(!rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) <= 2,
                "a downloaded file lands outside its folder");
  PT_FUZZ_CHECK(file.filename() == safe_name, "the file is not named by its mapped name");
  return 0;
}
