// Starting other programs: looked up on the search path, never through a shell, with the
// standard streams inherited.
#pragma once

#include <string>
#include <vector>

namespace pt {

// The desktop's program that opens a file or URL with its default application.
inline constexpr const char* kDefaultOpener = "xdg-open";

// Starts `program` with `args` without waiting for it; a small thread reaps it, so it leaves no
// zombie behind. False with the system's error text when it cannot be started.
bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error);

// Runs `program` with `args` and waits for it to end. False with the system's error text when
// it cannot be started.
bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error);

}  // namespace pt
