// Preloaded into the application by the end-to-end tests (LD_PRELOAD): reports on standard
// error every call that changes the environment while the process has more than one thread, as
// "pt-env-watch: <call>(<name>) while <n> threads run". A call that leaves the environment as
// it was (a variable set to the value it has) changes nothing and is not reported. Only the
// application's own process reports; the web engine's helper processes load it too.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool active() {
  static const int on = strcmp(program_invocation_short_name, "plumtrax-desktop") == 0 ? 1 : 0;
  return on == 1;
}

// From /proc/self/status, without allocating: this runs inside the C library's calls.
int threads() {
  char buf[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = strstr(buf, "\nThreads:");
  return at ? static_cast<int>(strtol(at + 9, nullptr, 10)) : -1;
}

void report(const char* call, const char* name) {
  const int saved = errno;
  const int n = threads();
  if (n > 1) {
    char line[512];
    const int len = snprintf(line, sizeof line, "pt-env-watch: %s(%.*s) while %d threads run\n", call,
                             static_cast<int>(strcspn(name, "=")), name, n);
    if (len > 0) [[maybe_unused]]
      ssize_t w = ::write(2, line, static_cast<size_t>(len));
  }
  errno = saved;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) noexcept {
  static auto real = next<int (*)(const char*, const char*, int)>("setenv");
  if (active() && name) {
    const char* now = getenv(name);
    if (!now || (overwrite && strcmp(now, value) != 0)) report("setenv", name);
  }
  return real(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
  static auto real = next<int (*)(const char*)>("unsetenv");
  if (active() && getenv(name)) report("unsetenv", name);
  return real(name);
}

int putenv(char* string) noexcept {
  static auto real = next<int (*)(char*)>("putenv");
  if (active()) report("putenv", string);
  return real(string);
}

int clearenv() noexcept {
  static auto real = next<int (*)()>("clearenv");
  if (active()) report("clearenv", "");
  return real();
}
}
