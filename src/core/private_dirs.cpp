/*
 * Finds or makes a folder that belongs to this user alone, for downloads. open_own_folder creates
 * or opens a folder without following a final link, checks the owner on the opened descriptor, and
 * tightens its mode. open_download_folder tries the private runtime folder, then a uid-named
 * folder in the temporary folder, then a mkdtemp folder, which it remembers per temporary folder
 * in g_fresh.
 */
#include "core/private_dirs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/logging.hpp"
#include "core/os_error.hpp"

namespace pt {
namespace {

std::string joined(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash: "/tmp/" and "x" give "/tmp/x".
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The fresh folders made in place of a taken name, by temporary folder.
std::mutex g_fresh_mutex;
std::map<std::string, std::string> g_fresh;

}  // namespace

std::optional<std::string> private_runtime_dir(const Environment& e) {
  auto dir = e.get("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || (*dir)[0] != '/') return std::nullopt;
  struct stat st {};
  // lstat refuses a link standing where the folder should be, and any group or other permission
  // bit rejects the folder.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir;
}

int open_own_folder(const std::string& path, std::string& error, bool* created) {
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (created) *created = made;
  // EEXIST only says something is there; whether it is ours is checked on the opened descriptor
  // below.
  if (!made && errno != EEXIST) {
    error = os_error_text(errno);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // fstat on the descriptor checks the very object that was opened, so nothing can be swapped in
  // between the check and its use.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    if (fd >= 0) ::close(fd);
    error = path + " is not a folder of the current user";
    return -1;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return fd;
}

std::optional<DownloadFolder> open_download_folder(const Environment& e, std::string& error) {
  DownloadFolder out;
  if (auto run = private_runtime_dir(e)) {
    out.path = joined(*run, "plumtrax");
    out.fd = open_own_folder(out.path, error, &out.created);
    if (out.fd >= 0) return out;
  }
  const std::string temp = e.temp_dir();
  std::error_code ec;
  // Errors are ignored here; a missing temporary folder shows up as open_own_folder's error.
  std::filesystem::create_directories(temp, ec);
  const std::string name = joined(temp, "plumtrax-" + std::to_string(::geteuid()));
  out.path = name;
  out.fd = open_own_folder(name, error, &out.created);
  if (out.fd >= 0) return out;

  // The name is someone else's (or a link planted there): a folder of our own beside it, under
  // a name nobody can know beforehand, for every download of this run.
  std::lock_guard lock(g_fresh_mutex);
  out.created = false;
  if (auto it = g_fresh.find(temp); it != g_fresh.end()) {
    std::string again;
    // Reopens the folder picked earlier in this run. Its error goes to a throwaway string so
    // `error` keeps the usual name's reason for the warning.
    out.fd = open_own_folder(it->second, again);
    if (out.fd >= 0) {
      out.path = it->second;
      return out;
    }
  }
  // mkdtemp replaces the six X's with unpredictable characters and makes the folder with mode
  // 0700.
  std::string templ = name + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return std::nullopt;  // `error` says why the usual name failed
  std::string fresh_error;
  out.fd = open_own_folder(templ, fresh_error);
  if (out.fd < 0) {
    error = fresh_error;
    return std::nullopt;
  }
  logger().warn("The download folder {} is not usable ({}); downloads go to {} instead", name, error, templ);
  g_fresh[temp] = templ;
  out.path = templ;
  error.clear();
  return out;
}

}  // namespace pt
