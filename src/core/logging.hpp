// Log lines on standard error: "[2025-01-31T12:00:00Z INFO  plumtrax_desktop] message".
//
// PLUMTRAX_LOG sets the filter: a level ("error", "warn", "info", "debug", "trace", "off")
// or comma-separated "target=level" directives; default "info".
// PLUMTRAX_LOG_STYLE sets colour: "always", "never" or "auto" (colour only on a terminal).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pt {

inline constexpr const char* kLogTarget = "plumtrax_desktop";
inline constexpr const char* kLogFilterVar = "PLUMTRAX_LOG";
inline constexpr const char* kLogStyleVar = "PLUMTRAX_LOG_STYLE";

// The level a filter text gives the program's target.
spdlog::level::level_enum log_level_from_filter(const std::string& filter);

// Installs the global logger from the environment (or onto `sink`, for tests).
void init_logging();
void init_logging(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

spdlog::logger& logger();

// `s` in double quotes as a log line shows a text: quotes and backslashes escaped, and no
// control character (C0, DEL, C1), line or paragraph separator or invalid byte left raw.
std::string log_quoted(std::string_view s);

}  // namespace pt
