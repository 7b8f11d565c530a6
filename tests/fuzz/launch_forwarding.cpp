// A later launch handed to the running instance: its working directory and arguments, all
// NUL-separated. Properties: the log line of the launch does not depend on what a sign-in
// callback link carries after "?" (its code and state never reach the log); the forwarding
// events carry exactly the callback and upload links, in order; the upload event carries the
// command-line upload paths, relative ones made absolute against the working directory (and
// left out when it is not an absolute path, as for a launch from a deleted folder); every event
// payload is a JSON array of strings; and no argument can add a line to the log or bring a
// control character into it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "core/core_commands.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/shell.hpp"
#include "fuzz_support.hpp"

namespace {

using pt::Json;

class FakeShell : public pt::DesktopShell {
 public:
  pt::AppHandle& app() override { return recorder; }
  pt::WindowOps* window(std::string_view) override { return nullptr; }
  bool create_tray(pt::TraySpec, std::string&) override { return false; }
  void register_shortcut(const pt::Accelerator&, std::function<void(pt::ShortcutState)>,
                         std::function<void(const std::string&)>) override {}
  void exit(int) override {}
  pt::fuzz::RecordingApp recorder;
};

std::ostringstream& log_text() {
  static std::ostringstream* stream = [] {
    auto* s = new std::ostringstream;
    pt::init_logging(std::make_shared<spdlog::sinks::ostream_sink_st>(*s), spdlog::level::info);
    return s;
  }();
  return *stream;
}

// The log line of a launch, without its time stamp. Every line the launch writes is one of
// the program's own, free of controls, and there are `expected` of them.
std::string launch_log(const std::vector<std::string>& args, const std::string& cwd, FakeShell& shell,
                       std::size_t expected) {
  log_text().str("");
  pt::handle_second_launch(shell, args, cwd);
  std::string text = log_text().str();
  std::vector<char32_t> chars;
  PT_FUZZ_CHECK(pt::fuzz::decode_utf8(text, &chars), "the launch's log is not well-formed UTF-8");
  std::size_t lines = 0;
  for (char32_t c : chars) {
    lines += c == '\n';
    PT_FUZZ_CHECK(c == '\n' || !(c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029),
                  "a control or line separator reached the log");
  }
  PT_FUZZ_CHECK(lines == expected, "a launch wrote a line of its own into the log");
  const auto start = text.find("Secondary launch");
  const auto end = text.find('\n', start);
  return start == std::string::npos ? std::string() : text.substr(start, end - start);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (starts_with(a, prefix)) out.push_back(a);
  return out;
}

// The event's strings, or none when the payload is not an array of strings.
std::optional<std::vector<std::string>> strings_of(const std::string& payload) {
  auto v = pt::parse_json_value(payload);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// What the page receives for each sent text: the text itself when it is UTF-8.
bool same_texts(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
  if (got.size() != sent.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (pt::fuzz::decode_utf8(sent[i]) ? got[i] != sent[i] : !pt::fuzz::decode_utf8(got[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = pt::fuzz::split_nul(pt::fuzz::as_text(data, size));
  const std::string cwd = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  // The upload paths as they must be forwarded: relative ones made absolute, or refused when
  // the launch has no absolute working directory.
  std::vector<std::string> paths;
  std::size_t refused = 0;
  for (auto p : pt::upload_paths_from_args(args)) {
    if (!p.empty() && p[0] != '/' && !starts_with(p, pt::kDeepLinkScheme)) {
      if (cwd.empty() || cwd[0] != '/') {
        ++refused;
        continue;
      }
      p = (cwd.back() == '/' ? cwd : cwd + "/") + p;
    }
    paths.push_back(std::move(p));
  }
  // The launch's line, then the refusal and the count of the paths forwarded, when there are any.
  const std::size_t lines = 1 + (refused ? 1 : 0) + (paths.empty() ? 0 : 1);

  FakeShell shell;
  const std::string line = launch_log(args, cwd, shell, lines);
  PT_FUZZ_CHECK(!line.empty(), "a later launch was not logged");
  std::vector<std::string> no_queries = args;
  for (auto& a : no_queries)
    if (starts_with(a, pt::kAuthCallbackPrefix)) a = a.substr(0, a.find('?'));
  FakeShell other;
  PT_FUZZ_CHECK(launch_log(no_queries, cwd, other, lines) == line, "a callback link's query reached the log");

  std::map<std::string, std::vector<std::string>> events;
  for (const auto& [name, payload] : shell.recorder.events) {
    PT_FUZZ_CHECK(!events.count(name), "an event was sent twice for one launch");
    auto list = strings_of(payload);
    PT_FUZZ_CHECK(list && !list->empty(), "an event payload is not a list of texts");
    events[name] = *list;
  }
  const auto callbacks = with_prefix(args, pt::kAuthCallbackPrefix);
  const auto uploads = with_prefix(args, pt::kLoftbinUploadPrefix);
  PT_FUZZ_CHECK(same_texts(events["pt-deep-link-forwarded"], callbacks), "the callback links forwarded are wrong");
  PT_FUZZ_CHECK(same_texts(events["pt-loftbin-deep-link"], uploads), "the upload links forwarded are wrong");

  PT_FUZZ_CHECK(same_texts(events["pt-loftbin-cli-upload"], paths), "the forwarded upload paths are wrong");
  return 0;
}
