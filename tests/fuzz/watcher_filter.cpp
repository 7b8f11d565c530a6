// The folder watcher's name filter and what it reports. The input is a file name. Properties:
//  - the filter skips exactly the names that begin with "." or "~$", end with "~", or whose
//    Unicode lower-cased form ends with one of the seven temporary suffixes (checked against
//    the C library's case map);
//  - path text is well-formed UTF-8, and a path that already is stays unchanged;
//  - a real file of that name, notified as created, starts one settle wait unless skipped, a
//    second notice within the second starts none, one a second later starts one again, and
//    the event it leads to is {"filename","path"} with the name (or "file") and the path text.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "files/folder_watcher.hpp"
#include "fuzz_support.hpp"

namespace {

// Full lower-casing, from the C library's simple map plus the one full-mapping exception that
// yields ASCII letters (U+0130 becomes "i" and a combining dot).
std::string unicode_lower(std::string_view name) {
  std::vector<char32_t> cps;
  if (!pt::fuzz::decode_utf8(name, &cps)) return std::string();
  std::string out;
  for (char32_t cp : cps) {
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    pt::append_utf8(out, static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(cp))));
  }
  return out;
}

bool should_skip(std::string_view name) {
  if (!pt::fuzz::decode_utf8(name)) name = {};  // not UTF-8: judged as the empty text
  if (!name.empty() && name.front() == '.') return true;
  // editors' backups and office owner files
  if (!name.empty() && name.back() == '~') return true;
  if (name.substr(0, 2) == "~$") return true;
  const std::string lower = unicode_lower(name);
  for (std::string_view s : {".tmp", ".crdownload", ".part", ".partial", ".download", ".swp", ".swx"})
    if (lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

const std::string& scratch_dir() {
  // A buffer without a destructor, so the exit handler can still read it.
  static char folder[4096];
  static const std::string dir = [] {
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string templ = (std::filesystem::temp_directory_path() / "pt-fuzz-watcher-XXXXXX").string();
    PT_FUZZ_CHECK(templ.size() < sizeof folder, "temporary folder path too long");
    templ.copy(folder, templ.size());
    PT_FUZZ_CHECK(::mkdtemp(folder) != nullptr, "no scratch folder");
    std::atexit([] { ::rmdir(folder); });  // each file is removed after its run
    return std::string(folder);
  }();
  return dir;
}

void check_detector(const std::string& name, bool skipped) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200 || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return;
  const std::string path = scratch_dir() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, "x", 1) == 1;
  ::close(fd);

  pt::fuzz::RecordingApp app;
  auto pending = std::make_shared<pt::PendingFiles>();
  std::vector<std::function<void()>> waits;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  pt::NewFileDetector detector(
      app, pending, [&](std::chrono::nanoseconds, std::function<void()> task) { waits.push_back(std::move(task)); },
      [&] { return now; });

  detector.on_change({pt::FsNotification::Kind::Other, {path}});
  PT_FUZZ_CHECK(waits.empty(), "a notification of another kind started a settle wait");
  detector.on_change({pt::FsNotification::Kind::Created, {path}});
  PT_FUZZ_CHECK(waits.size() == (skipped ? 0u : 1u), "the detector and the name filter disagree");
  if (!skipped) {
    detector.on_change({pt::FsNotification::Kind::RenamedTo, {path}});
    PT_FUZZ_CHECK(waits.size() == 1, "a second notice within the second started a settle wait");
    waits.front()();
    PT_FUZZ_CHECK(pending->get().empty(), "a finished settle wait left its path pending");
    PT_FUZZ_CHECK(app.events.size() == (written ? 1u : 0u), "a settled non-empty file was not reported once");
    if (written) {
      auto payload = pt::parse_json_value(app.events.front().second);
      PT_FUZZ_CHECK(app.events.front().first == pt::kFileDetectedEvent, "the event has another name");
      PT_FUZZ_CHECK(payload && payload->is_object() && payload->size() == 2, "the payload is not a two-member object");
      const std::string want_name = pt::fuzz::decode_utf8(name) ? name : "file";
      PT_FUZZ_CHECK((*payload)["filename"] == want_name, "the payload's file name is wrong");
      PT_FUZZ_CHECK((*payload)["path"] == pt::path_text(path), "the payload's path is wrong");
    }
    now += std::chrono::seconds(1);
    detector.on_change({pt::FsNotification::Kind::Created, {path}});
    PT_FUZZ_CHECK(waits.size() == 2, "a notice a second later did not start a settle wait");
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(pt::fuzz::as_text(data, size));
  scratch_dir();  // also sets the locale the case map needs
  const bool skipped = pt::is_skipped_file_name(pt::fuzz::decode_utf8(name) ? name : std::string());
  PT_FUZZ_CHECK(skipped == should_skip(name), "the name filter disagrees with Unicode lower-casing");

  const std::string text = pt::path_text(name);
  PT_FUZZ_CHECK(pt::fuzz::decode_utf8(text), "path text is not well-formed UTF-8");
  if (pt::fuzz::decode_utf8(name)) PT_FUZZ_CHECK(text == name, "a UTF-8 path was changed");

  check_detector(name, skipped);
  return 0;
}
