// Log lines on standard error: "[2025-01-31T12:00:00Z INFO  plumtrax_desktop] message".
//
// PLUMTRAX_LOG sets the filter: a level ("error", "warn", "info", "debug", "trace", "off")
// or comma-separated "target=level" directives; default "info".
// PLUMTRAX_LOG_STYLE sets colour: "always", "never" or "auto" (colour only on a terminal).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/env.hpp"

namespace pt {

inline constexpr const char* kLogTarget = "plumtrax_desktop";
inline constexpr const char* kLogFilterVar = "PLUMTRAX_LOG";
inline constexpr const char* kLogStyleVar = "PLUMTRAX_LOG_STYLE";

// The level a filter text gives the program's target; none for a text that is not a filter (a
// bare word that is neither a level nor the program's target, or a directive whose level is
// not one).
std::optional<spdlog::level::level_enum> log_level_from_filter(const std::string& filter);

// Installs the global logger from the environment's variables (or onto `sink`, for tests).
void init_logging(const Environment& environment);
void init_logging(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);
// With the level of `filter` (the filter variable's value, if set): "info" when it is unset,
// and also when it cannot be read, which is then said in one line.
void init_logging_with_filter(std::shared_ptr<spdlog::sinks::sink> sink, const std::optional<std::string>& filter);

spdlog::logger& logger();

// Outside text (a reply, a file name, an argument) as it may stand in a log line: C0 controls,
// DEL, C1 controls, U+2028, U+2029 and bytes that are not UTF-8 become escapes (\t, \r, \n, \0,
// else \u{hex}; an invalid byte \u{fffd}), so that it can neither start a line of its own nor
// reach a terminal as a control sequence. Everything else stands as it is.
std::string escape_for_log(std::string_view text);
// The text in debug form: between double quotes, escaped as above, with `"` and `\` escaped too.
std::string debug_quoted(std::string_view text);

}  // namespace pt
