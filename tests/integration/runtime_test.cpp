// The runtime under a slow service: calls held by the service hold no thread, so everything
// else goes on; a shutdown drops what is in flight and sends nothing more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/use_future.hpp>

#include "core/core_commands.hpp"
#include "core/http.hpp"
#include "fake_service.hpp"
#include "support/harness.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

using namespace std::chrono_literals;

bool ready(std::future<Outcome>& f) { return f.wait_for(0s) == std::future_status::ready; }

// A task dropped by a shutdown never answers: its promise is broken, not kept.
bool answered(std::future<Outcome>& f) {
  if (!ready(f)) return false;
  try {
    f.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::size_t requests_to(const FakeService& svc, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : svc.requests()) n += r.path == path;
  return n;
}

TEST(Runtime, CallsHeldByTheServiceLeaveEverythingElseAnswered) {
  FakeService svc(128);
  svc.on("GET", "/desktop/agents", ScriptedReply{200, R"({"ok":true,"agents":[]})"});
  svc.on("GET", "/app/team/agents/a/notes", ScriptedReply{200, R"({"ok":true,"notes":[]})"});
  svc.hold("/desktop/agents");
  TempDir home, watched;
  Harness h(svc.base_url(), {{"HOME", home.path()}});
  h.sign_in();

  constexpr std::size_t kHeld = 40;
  std::vector<std::future<Outcome>> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(h.start("list_team_agents"));
  // All of them reach the service at once, not a few at a time.
  ASSERT_TRUE(svc.wait_for_requests(kHeld, 10s)) << svc.request_count() << " of " << kHeld << " arrived";

  // While they wait: another service call, a call that sends nothing, a timer and a new file
  // in a watched folder.
  auto notes = h.call("list_agent_notes", {{"agentId", "a"}}, 10s);
  EXPECT_TRUE(notes.ok) << notes.text;
  auto check = h.call("check_finder_action_installed", Json::object(), 10s);
  EXPECT_EQ(check.text, "false");
  emit_when_heard(h.runtime(), h.app, "timer-fired", "null", 10ms);
  auto watch = h.call("watch_folder", {{"req", {{"path", watched.path()}, {"recursive", false}}}});
  ASSERT_TRUE(watch.ok) << watch.text;
  watched.write("new.txt", "hello");
  auto has_event = [&](const std::string& name) {
    for (const auto& e : h.app.events())
      if (e.name == name) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return has_event("timer-fired"); }));
  EXPECT_TRUE(eventually([&] { return has_event("folder-watcher-file-detected"); }));

  for (auto& f : held) EXPECT_FALSE(ready(f)) << "a held call was answered before its reply";
  svc.release_holds();
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().text, "[]");
  }
}

TEST(Runtime, AShutdownDuringAnUploadSendsNoFurtherFile) {
  FakeService svc;
  svc.on("POST", "/desktop/loftbin/upload",
         ScriptedReply{200, R"({"ok":true,"files":[{"id":"f","filename":"a.txt"}]})"});
  svc.hold("/desktop/loftbin/upload");
  TempDir dir;
  std::vector<std::string> paths{dir.write("a.txt", "one"), dir.write("b.txt", "two"), dir.write("c.txt", "three")};
  Harness h(svc.base_url());
  h.sign_in();

  auto upload = h.start("upload_to_loftbin", {{"paths", paths}});
  ASSERT_TRUE(svc.wait_for_requests(1, 10s));
  // The first file is at the service, its reply held back: the stop must not wait for it.
  auto stopped = std::async(std::launch::async, [&] { h.runtime().shutdown(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "shutdown waited for the call in flight";
  svc.release_holds();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_to(svc, "/desktop/loftbin/upload"), 1u);
  EXPECT_FALSE(answered(upload)) << "a stopped task still answered";
  // Nothing is handed to a stopped runtime.
  auto late = h.start("list_team_agents");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answered(late));
  EXPECT_EQ(requests_to(svc, "/desktop/agents"), 0u);
}

// This process's sockets connected to `port` on the loopback: the client ends of calls.
std::size_t connections_to(int port) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      ++n;
  }
  return n;
}

TEST(Runtime, EveryCallsConnectionIsClosedOnceItHasAnswered) {
  FakeService svc;
  svc.on("GET", "/desktop/agents", ScriptedReply{200, R"({"ok":true,"agents":[]})"});
  const int port = svc.port();
  // `hold` keeps the loop busy after the answer, so that a stop comes before what was queued behind it.
  auto send = [&](Runtime& runtime, std::chrono::milliseconds hold = 0ms) {
    auto done = std::make_shared<std::promise<HttpResult>>();
    auto result = done->get_future();
    runtime.spawn([url = svc.base_url() + "/desktop/agents", done, hold]() -> asio::awaitable<void> {
      HttpRequest request;
      request.url = url;
      done->set_value(co_await http_send(std::move(request)));
      std::this_thread::sleep_for(hold);
    });
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  };
  {
    Runtime runtime(1);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(std::holds_alternative<HttpResponse>(send(runtime)));
    EXPECT_TRUE(eventually([&] { return connections_to(port) == 0; })) << connections_to(port) << " left open";
    // Answered, then stopped at once: what was still to close is closed by the stop.
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(send(runtime, 300ms)));
  }
  EXPECT_EQ(connections_to(port), 0u);
}

// Transfers belong to an event loop; a coroutine on the blocking pool has none and is refused.
TEST(Runtime, ARequestFromTheBlockingPoolIsRefusedUnsent) {
  FakeService svc;
  svc.on("GET", "/desktop/agents", ScriptedReply{200, R"({"ok":true,"agents":[]})"});
  Runtime runtime(1);
  HttpRequest request;
  request.url = svc.base_url() + "/desktop/agents";
  auto sent = asio::co_spawn(runtime.blocking_executor(), http_send(std::move(request)), asio::use_future);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  HttpResult result = sent.get();
  ASSERT_TRUE(std::holds_alternative<HttpError>(result));
  EXPECT_EQ(std::get<HttpError>(result).description,
            "error sending request for url (" + svc.base_url() + "/desktop/agents)");
  EXPECT_EQ(requests_to(svc, "/desktop/agents"), 0u);
}

// Hands a task in to the loop; the future answers the loop thread's id once it has run.
std::future<pid_t> hand_in_task(Runtime& runtime) {
  auto done = std::make_shared<std::promise<pid_t>>();
  auto tid = done->get_future();
  runtime.spawn([done]() -> asio::awaitable<void> {
    done->set_value(::gettid());
    co_return;
  });
  return tid;
}
// Runs a task on the loop and waits for it; answers the loop thread's id.
pid_t run_task(Runtime& runtime) {
  auto tid = hand_in_task(runtime);
  EXPECT_EQ(tid.wait_for(10s), std::future_status::ready);
  return tid.get();
}

// How often a thread of this process has gone to sleep, and how long it has run.
long sleeps_of(pid_t tid) {
  return proc_status_field("/proc/self/task/" + std::to_string(tid) + "/status", "voluntary_ctxt_switches");
}
std::chrono::nanoseconds run_time_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  in >> ns;
  return std::chrono::nanoseconds(ns);
}

// Tasks handed in well after one another, each window passing with nothing coming.
void hand_in_slowly(Runtime& runtime, int tasks) {
  for (int i = 0; i < tasks; ++i) {
    run_task(runtime);
    std::this_thread::sleep_for(Runtime::kAwakeWindow * 3);
  }
}

TEST(Runtime, ATaskHandedInSoonAfterAnotherFindsTheLoopAwake) {
  Runtime runtime(1);
  const pid_t loop = run_task(runtime);
  // A loop that has stopped opening windows opens them again once tasks come close together.
  hand_in_slowly(runtime, 10);
  int samples = 0, slept = 0, late = 0;
  for (int i = 0; i < 100 && samples < 20; ++i) {
    const auto first = std::chrono::steady_clock::now();
    run_task(runtime);
    const long before = sleeps_of(loop);
    std::this_thread::sleep_for(200us);
    auto second = hand_in_task(runtime);
    const auto handed_in = std::chrono::steady_clock::now();
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    const long after = sleeps_of(loop);
    // Only a task handed in well within the window the first one opened counts; a busy machine
    // may oversleep, or hold this thread from its processor before it hands the task in.
    if (handed_in - first > Runtime::kAwakeWindow * 7 / 10) {
      ++late;
      continue;
    }
    ++samples;
    slept += after > before;
  }
  // A task that came late rightly closed its window and made the loop open fewer, which the
  // samples after it would count against the loop.
  if (samples < 10 || late > 2)
    GTEST_SKIP() << "too busy a machine: " << late << " tasks were not handed in soon enough";
  EXPECT_LE(slept, samples / 2) << slept << " of " << samples << " gaps put the loop to sleep";
}

TEST(Runtime, TasksThatNothingFollowsSoonLeaveTheLoopAsleep) {
  Runtime runtime(1);
  const pid_t loop = run_task(runtime);
  constexpr int kTasks = 150;
  const auto before = run_time_of(loop);
  const auto start = std::chrono::steady_clock::now();
  hand_in_slowly(runtime, kTasks);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto spent = run_time_of(loop) - before;
  // A window after each of them would have the loop poll for a quarter of the time or more (a
  // window of every three or four of its milliseconds). Against the time the run took, which a
  // busy machine stretches as it stretches the loop's own.
  EXPECT_LT(spent, took / 8) << std::chrono::duration_cast<std::chrono::microseconds>(spent).count()
                             << " us of processor time in "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The processor time the calling thread has run, to the moment: what a thread reads of its own
// schedstat is as of its last tick or switch.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Rounds run by the loop itself: a task, then 0.8 ms on (inside the window the task opens) a
// handler that holds the loop for 0.5 ms, past the window's end, and hands in the next task
// as it lets go, as a loop kept from its processor sees late what came after its window.
struct HeldRounds {
  Runtime& runtime;
  int left;
  std::chrono::nanoseconds held{0};  // the loop's processor time in the holds
  std::promise<void> done;
};
void hand_in_round(const std::shared_ptr<HeldRounds>& r) {
  r->runtime.spawn([r]() -> asio::awaitable<void> {
    if (r->left-- == 0) {
      r->done.set_value();
      co_return;
    }
    r->runtime.run_after(800us, [r] {
      const auto cpu = thread_cpu();
      const auto until = std::chrono::steady_clock::now() + 500us;
      while (std::chrono::steady_clock::now() < until) {}
      r->held += thread_cpu() - cpu;
      hand_in_round(r);
    });
    co_return;
  });
}

TEST(Runtime, ATaskSeenLateDoesNotHoldTheWindowOpen) {
  Runtime runtime(1);
  const pid_t loop = run_task(runtime);
  constexpr int kRounds = 60;
  auto rounds = std::shared_ptr<HeldRounds>(new HeldRounds{runtime, kRounds});
  auto finished = rounds->done.get_future();
  const auto before = run_time_of(loop);
  const auto start = std::chrono::steady_clock::now();
  hand_in_round(rounds);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto outside = run_time_of(loop) - before - rounds->held;
  // About 1.3 ms a round when the loop has a processor to itself; on a machine too busy to give
  // it one, it pays for its own lateness outside the holds too.
  if (took > 3ms * kRounds)
    GTEST_SKIP() << "too busy a machine: " << kRounds << " rounds took "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Windows kept open by each task seen late would have the loop poll through the 0.8 ms before
  // each hold; a loop that sleeps there spends only the tasks' own time.
  EXPECT_LT(outside, 400us * kRounds) << std::chrono::duration_cast<std::chrono::microseconds>(outside).count()
                                      << " us of processor time outside the holds in " << kRounds << " rounds";
}

TEST(Runtime, AnIdleLoopSleeps) {
  Runtime runtime(1);
  const pid_t loop = run_task(runtime);
  std::this_thread::sleep_for(50ms);
  const auto before = run_time_of(loop);
  std::this_thread::sleep_for(500ms);
  // A loop that kept polling would run about 500 ms here.
  EXPECT_LT(run_time_of(loop) - before, 50ms);
}

}  // namespace
}  // namespace pt::test
