/*
 * Maps a file name's extension to a MIME type. MimeTable::load reads database files in the order
 * given, using read_globs2 for files whose base name is "globs2" and read_mime_types for all
 * others. Entries are added with try_emplace, so the first file to name an extension wins, and a
 * "__NOGLOBS__" line hides a type's globs in the files read after it. When none of the files
 * opens, the built-in kTypes table is used. system_mime_table loads once from
 * system_mime_database_paths, and mime_type_for_name looks up the lower-cased text after the last
 * dot.
 */
#include "files/mime_types.hpp"

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace pt {
namespace {

// For systems without a MIME database.
constexpr std::array<std::pair<std::string_view, std::string_view>, 112> kTypes = {{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bash", "application/x-sh"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"cs", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"go", "text/plain"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsx", "text/jsx"},
    {"key", "application/x-iwork-keynote-sffkey"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"numbers", "application/x-iwork-numbers-sffnumbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pages", "application/x-iwork-pages-sffpages"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"pl", "text/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rb", "text/x-ruby"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"swift", "text/x-swift"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "text/x-typescript"},
    {"tsv", "text/tab-separated-values"},
    {"tsx", "text/tsx"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
}};

// Empty fields are kept: "a::b" gives {"a", "", "b"}, and "" gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Rejects glob characters, dots and slashes, so "tar.gz" or "[ch]" never becomes a key.
bool plain_extension(std::string_view ext) {
  return !ext.empty() && ext.find_first_of("*?[]./\\") == std::string_view::npos;
}

using Types = std::unordered_map<std::string, std::string>;

// "weight:type:glob[:flags]" lines; only globs of the form "*.ext" name an extension. Within
// the file the highest weight wins, then the earlier line.
void read_globs2(std::istream& in, Types& types, std::set<std::string>& no_globs) {
  // Maps each lower-cased extension to the weight and type of the best line seen so far in this
  // file.
  std::unordered_map<std::string, std::pair<int, std::string>> best;
  // Types hidden by this file are applied only after the whole file is read, so they affect later
  // files but not this one's own lines.
  std::set<std::string> hidden_here;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, ':');
    if (f.size() < 3) continue;
    const std::string& type = f[1];
    const std::string& glob = f[2];
    if (no_globs.count(type)) continue;  // a more important file took this type's globs away
    if (glob == "__NOGLOBS__") {
      hidden_here.insert(type);
      continue;
    }
    // The glob must be "*." followed by at least one more character.
    if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0) continue;
    std::string ext = glob.substr(2);
    if (!plain_extension(ext)) continue;
    // A flags field that contains "cs" marks the glob as case-sensitive.
    bool case_sensitive = f.size() > 3 && f[3].find("cs") != std::string::npos;
    std::string lower = lower_ascii(ext);
    if (case_sensitive && lower != ext) continue;  // "*.C" must not take "*.c" files
    int weight = 0;
    try {
      // A line whose weight is not a number is skipped.
      weight = std::stoi(f[0]);
    } catch (const std::exception&) {
      continue;
    }
    auto it = best.find(lower);
    // Only a strictly higher weight replaces the stored type, so on a tie the earlier line stays:
    // "50:text/x-a:*.x" followed by "50:text/x-b:*.x" keeps text/x-a.
    if (it == best.end() || weight > it->second.first) best[lower] = {weight, type};
  }
  // An extension already set by an earlier file is not replaced.
  for (auto& [ext, entry] : best) types.try_emplace(ext, std::move(entry.second));
  no_globs.insert(hidden_here.begin(), hidden_here.end());
}

// "type ext ext ..." lines, "#" comments.
void read_mime_types(std::istream& in, Types& types) {
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // The first word must contain '/' to be taken as a type; a line with a type but no extensions
    // adds nothing.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext)
      if (plain_extension(ext)) types.try_emplace(lower_ascii(ext), type);
  }
}

// True only when the text after the last '/', or the whole path when there is no '/', is exactly
// "globs2".
bool is_globs2(const std::string& path) {
  auto slash = path.find_last_of('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "globs2") == 0;
}

}  // namespace

MimeTable MimeTable::load(const std::vector<std::string>& paths) {
  MimeTable t;
  std::set<std::string> no_globs;
  for (const auto& path : paths) {
    std::ifstream in(path);
    if (!in) continue;
    // Set as soon as any file opens, even one that yields no entries, so the built-in table is
    // then not used.
    t.from_database_ = true;
    if (is_globs2(path))
      read_globs2(in, t.types_, no_globs);
    else
      read_mime_types(in, t.types_);
  }
  return t.from_database_ ? t : built_in();
}

MimeTable MimeTable::built_in() {
  MimeTable t;
  for (const auto& [ext, type] : kTypes) t.types_.emplace(ext, type);
  return t;
}

// The extension is looked up as given; callers must lower-case it first, as mime_type_for_name
// does.
std::optional<std::string> MimeTable::find(std::string_view lower_extension) const {
  auto it = types_.find(std::string(lower_extension));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> system_mime_database_paths(const Environment& environment) {
  // /etc/mime.types comes first, so its entries win over every globs2 file; the user's file comes
  // next, then the system data folders.
  std::vector<std::string> paths = {"/etc/mime.types"};
  auto data_home = environment.get("XDG_DATA_HOME");
  if (data_home && !data_home->empty())
    paths.push_back(*data_home + "/mime/globs2");
  else if (auto home = home_dir(environment))
    paths.push_back(*home + "/.local/share/mime/globs2");
  auto data_dirs = environment.get("XDG_DATA_DIRS");
  // An unset or empty XDG_DATA_DIRS falls back to /usr/local/share/ and then /usr/share/.
  std::string dirs = data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share/:/usr/share/";
  for (auto& d : split(dirs, ':')) {
    if (d.empty()) continue;
    // A trailing '/' is added when missing, so "/opt/share" gives "/opt/share/mime/globs2".
    if (d.back() != '/') d += '/';
    paths.push_back(d + "mime/globs2");
  }
  return paths;
}

const MimeTable& system_mime_table() {
  // Loaded once for the whole process, so from its own environment, whoever asks first.
  static const MimeTable table = MimeTable::load(system_mime_database_paths(system_environment()));
  return table;
}

std::string mime_type_for_name(std::string_view name, const MimeTable& table) {
  auto dot = name.rfind('.');
  // A name with no dot, or whose only dot comes first, gets the default type. "a.tar.gz" looks up
  // "gz", and "name." looks up an empty extension, which plain_extension keeps out of any loaded
  // table and kTypes does not hold.
  if (dot == std::string_view::npos || dot == 0) return kDefaultMimeType;
  return table.find(lower_ascii(name.substr(dot + 1))).value_or(kDefaultMimeType);
}

std::string mime_type_for_name(std::string_view name) { return mime_type_for_name(name, system_mime_table()); }

}  // namespace pt
