#include "core/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/os_error.hpp"

extern char** environ;

namespace pt {
namespace {

bool spawn(const std::string& program, const std::vector<std::string>& args, pid_t& pid, std::string& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    error = os_error_text(rc);
    return false;
  }
  return true;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  pid_t pid = 0;
  if (!spawn(program, args, pid, error)) return false;
  std::thread([pid] { reap(pid); }).detach();
  return true;
}

bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  pid_t pid = 0;
  if (!spawn(program, args, pid, error)) return false;
  reap(pid);
  return true;
}

}  // namespace pt
