// The environment is read by every thread (libcurl, Qt, the C library's time zone, our own
// settings), and a write can move it under a reader in glibc. So nothing writes it once threads
// run, not even Qt: its X11 plugin removes the launch's startup notification id, and its Wayland
// plugin the activation token, when they first use them, and the web engine sets a variable of
// its own after its threads have started.
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

std::string g_launcher_startup_id;

}  // namespace

// NOLINTBEGIN(concurrency-mt-unsafe): main calls it before any thread starts
void settle_environment() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    if (const char* v = std::getenv(name); v && *v && g_launcher_startup_id.empty()) g_launcher_startup_id = v;
    // Not handed on either: the programs this one starts were not launched with it.
    ::unsetenv(name);
  }
  // The web engine sets it to "true" when it starts (for Mesa's texture compression); set now,
  // that write finds the same value and changes nothing.
  ::setenv("force_s3tc_enable", "true", 1);
}
// NOLINTEND(concurrency-mt-unsafe)

const std::string& launcher_startup_id() { return g_launcher_startup_id; }

}  // namespace pt::fw
