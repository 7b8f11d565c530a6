#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "support/proc_status.hpp"

namespace pt::test {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid;
  char state;  // 'Z' once it has ended and nobody has reaped it
};

// This process's children, from /proc, but those in `known`.
std::vector<Child> children(const std::set<pid_t>& known = {}) {
  std::vector<Child> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // a process that ended between the listing and the read (the read fails with ESRCH)
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream fields(stat.substr(close + 1));
    if (!(fields >> state >> parent) || parent != ::getpid()) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (!known.count(pid)) out.push_back({pid, state});
  }
  return out;
}

// Waits until `done` holds of the children but those in `known`; false after 10 s.
template <class F>
bool children_become(const std::set<pid_t>& known, F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done(children(known))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

long threads() { return proc_status_field("/proc/self/status", "Threads"); }

TEST(StartProgram, ProgramsStillRunningHoldNoThreadAndEndedOnesAreReaped) {
  // Children that other tests in this process left behind are not this test's.
  std::set<pid_t> known;
  for (const Child& c : children()) known.insert(c.pid);
  Runtime runtime(1);
  const long before = threads();
  std::string error;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(start_program(runtime, "sleep", {"30"}, error)) << error;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(start_program(runtime, "true", {}, error)) << error;
  // Ten programs that do not end (a hung opener, say) cost no thread of this process.
  EXPECT_EQ(threads(), before);

  // The ten that ended leave no zombie; the others run on.
  EXPECT_TRUE(children_become(known,
                              [](const std::vector<Child>& c) {
                                return c.size() == 10 &&
                                       std::none_of(c.begin(), c.end(), [](const Child& k) { return k.state == 'Z'; });
                              }))
      << children(known).size() << " children left";
  // Those end too, and are reaped.
  for (const Child& c : children(known)) ::kill(c.pid, SIGTERM);
  EXPECT_TRUE(children_become(known, [](const std::vector<Child>& c) { return c.empty(); }))
      << children(known).size() << " children left";

  // A runtime that stops does not wait for a program still running.
  ASSERT_TRUE(start_program(runtime, "sleep", {"30"}, error)) << error;
  auto stopped = std::async(std::launch::async, [&runtime] { runtime.shutdown(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  for (const Child& c : children(known)) ::kill(c.pid, SIGKILL);
}

}  // namespace
}  // namespace pt::test
