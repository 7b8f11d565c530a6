#include "files/file_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace pt {
namespace {

std::mutex g_mutex;
std::shared_ptr<FileOpener> g_opener = std::make_shared<SpawnFileOpener>("xdg-open");

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool spawn(const std::string& program, const std::vector<std::string>& args, pid_t& pid, std::string& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = os_text(rc);
    return false;
  }
  return true;
}

}  // namespace

bool SpawnFileOpener::open(const std::string& path, std::string& error) {
  pid_t pid = 0;
  // A relative path that begins with "-" would read as an option.
  std::string arg = !path.empty() && path[0] == '-' ? "./" + path : path;
  if (!spawn(program_, {arg}, pid, error)) return false;
  // Not waited for by the command; a small thread reaps it so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  pid_t pid = 0;
  if (!spawn(program, args, pid, error)) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::shared_ptr<FileOpener> file_opener() {
  std::lock_guard lock(g_mutex);
  return g_opener;
}

std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> opener) {
  std::lock_guard lock(g_mutex);
  std::swap(g_opener, opener);
  return opener;
}

}  // namespace pt
