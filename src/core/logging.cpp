/*
 * Sets up the program's one spdlog logger: a UTC timestamp with a padded level, a level taken from
 * the filter variable, and colour from the style variable. init_logging swaps the global logger
 * under a mutex and keeps the replaced ones alive. logger() installs a plain info-level stderr
 * logger on first use if none was set. Outside text goes through append_escaped, which walks UTF-8
 * code points and escapes controls and invalid bytes.
 */
#include "core/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace pt {
namespace {

// The level in capitals, padded to five characters.
class PaddedLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed in spdlog's level order: trace, debug, info, warn, err, critical, off. Critical
    // prints as ERROR too, and every name is exactly five bytes.
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    const char* n = names[static_cast<int>(msg.level)];
    dest.append(n, n + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PaddedLevel>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // '*' is the padded level. %^ and %$ bracket the coloured span, so colour covers only the level.
  f->add_flag<PaddedLevel>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
  return f;
}

// Matching ignores case through lower_ascii, so "WARN" and "Warn" both give warn.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string s = lower_ascii(text);
  if (s == "error") return spdlog::level::err;
  if (s == "warn") return spdlog::level::warn;
  if (s == "info") return spdlog::level::info;
  if (s == "debug") return spdlog::level::debug;
  if (s == "trace") return spdlog::level::trace;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Appends `text` with controls escaped; `quotes` escapes `"` and `\` as well.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  static constexpr char hex[] = "0123456789abcdef";
  auto code = [&](std::uint32_t cp) {
    out += "\\u{";
    char digits[8];
    int n = 0;
    do {
      digits[n++] = hex[cp & 0xF];
      cp >>= 4;
    } while (cp);
    while (n) out += digits[--n];
    out += '}';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = next_utf8_char(text, i, cp);
    // A genuine U+FFFD in the text spans three bytes and passes through unchanged.
    if (cp == 0xFFFD && len == 1) {  // a byte that starts no valid sequence
      code(0xFFFD);
      ++i;
      continue;
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      case '"':
      case '\\':
        if (quotes) out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        // C0 controls, DEL, C1 controls, and the line and paragraph separators are escaped, since
        // any of these could break a line or drive a terminal.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029)
          code(cp);
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
}

std::mutex g_init_mutex;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

// A directive for our target or a sub-target of it outranks a bare level, and the last of each
// kind wins. "warn,plumtrax_desktop=debug" gives debug, "warn,other=trace" gives warn,
// "other=trace" gives off, and a blank filter gives err.
std::optional<spdlog::level::level_enum> log_level_from_filter(const std::string& filter) {
  std::optional<spdlog::level::level_enum> global, ours;
  std::stringstream in(filter);
  std::string part;
  while (std::getline(in, part, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      if (auto l = parse_level(part))
        global = l;
      else if (part == kLogTarget)
        ours = spdlog::level::trace;  // a bare target enables all of it
      else
        return std::nullopt;
      continue;
    }
    std::string target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    // rfind from position 0 tests for a prefix, so "plumtrax_desktop::net=trace" counts as ours.
    if (target == kLogTarget || target.rfind(std::string(kLogTarget) + "::", 0) == 0) ours = level;
  }
  if (ours) return *ours;
  if (global) return *global;
  // Directives that name only other targets leave ours off; no directive at all keeps errors.
  return trim(filter).empty() ? spdlog::level::err : spdlog::level::off;
}

void init_logging(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  std::lock_guard lock(g_init_mutex);
  sink->set_formatter(make_formatter());
  auto l = std::make_shared<spdlog::logger>(kLogTarget, std::move(sink));
  l->set_level(level);
  // Every line is flushed at once, whatever its level.
  l->flush_on(spdlog::level::trace);
  // A replaced logger may still be in use on another thread: keep it alive.
  static std::vector<std::shared_ptr<spdlog::logger>> retired;
  if (g_logger) retired.push_back(g_logger);
  g_logger = l;
  spdlog::set_default_logger(l);
}

void init_logging_with_filter(std::shared_ptr<spdlog::sinks::sink> sink, const std::optional<std::string>& filter) {
  // An unreadable filter gives none here, and the logger still runs at info so the warning below
  // can be written.
  auto level = filter ? log_level_from_filter(*filter) : spdlog::level::info;
  init_logging(std::move(sink), level.value_or(spdlog::level::info));
  // Silence would hide the mistake, and every line after it.
  if (!level)
    logger().warn("{} {} is not a log filter (a level such as info, or target=level directives); logging at info",
                  kLogFilterVar, debug_quoted(*filter));
}

void init_logging(const Environment& environment) {
  auto style = environment.get(kLogStyleVar).value_or("auto");
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style == "always")
    mode = spdlog::color_mode::always;
  else if (style == "never")
    mode = spdlog::color_mode::never;
  init_logging_with_filter(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode), environment.get(kLogFilterVar));
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, true);
  out += '"';
  return out;
}

spdlog::logger& logger() {
  {
    // The lock is released before init_logging, which takes the same non-recursive mutex. Two
    // threads arriving here at once may each install a logger; the later one stays and the earlier
    // one is retired.
    std::lock_guard lock(g_init_mutex);
    if (g_logger) return *g_logger;
  }
  // Used before set-up (some tests): a plain stderr logger at info.
  init_logging(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never), spdlog::level::info);
  std::lock_guard lock(g_init_mutex);
  return *g_logger;
}

}  // namespace pt
