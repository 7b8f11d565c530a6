// Starting other programs: looked up on the search path, never through a shell, with the
// standard streams inherited.
#pragma once

#include <string>
#include <vector>

namespace pt {

class Runtime;

// The desktop's program that opens a file or URL with its default application.
inline constexpr const char* kDefaultOpener = "xdg-open";

// Starts `program` with `args` without waiting for it. The runtime's loop reaps it once it ends
// (it hears of the exit through a process file descriptor; no thread waits), so it leaves no
// zombie behind. False with the system's error text when it cannot be started.
bool start_program(Runtime& runtime, const std::string& program, const std::vector<std::string>& args,
                   std::string& error);

// Runs `program` with `args` and waits for it to end. False with the system's error text when
// it cannot be started.
bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error);

}  // namespace pt
