/*
 * Builds the process's real Environment, where each member is a lambda that reads getenv, the user
 * database, the filesystem's temp path or /proc. Commands can therefore be given another provider.
 * home_dir prefers a non-empty HOME and falls back to the user database.
 */
#include "core/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace pt {
Environment system_environment() {
  Environment e;
  e.get = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  e.passwd_home = []() -> std::optional<std::string> {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, and the buffer then gets 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A failed lookup, a missing entry, or a null or empty directory all give none.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
      return std::nullopt;
    return std::string(pw.pw_dir);
  };
  e.temp_dir = [] {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // A failing lookup still returns a path, /tmp.
    return ec ? std::string("/tmp") : p.string();
  };
  e.executable = []() -> std::optional<std::string> {
#ifdef __linux__
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && p.is_absolute()) return p.string();
#endif
    return std::nullopt;
  };
  return e;
}

std::optional<std::string> home_dir(const Environment& e) {
  if (auto h = e.get("HOME"); h && !h->empty()) return h;
  return e.passwd_home();
}

}  // namespace pt
