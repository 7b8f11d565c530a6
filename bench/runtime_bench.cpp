// The service runtime under load. First N list_team_agents calls through the dispatcher with P
// of them in flight at a time (each answer starts the next) beside the curl tool making the same
// N requests from one process with `--parallel --parallel-immediate --parallel-max P` (curl runs
// at most 300 at once, so P is at most that; without --parallel-immediate curl sends to one host
// one request after another until the first has connected): against a route that answers after
// 2 s and one that answers at once, each on a small event-loop server of the bench's own (the
// test fake's library accepts a few connections at a time). Then all N at once against the 2 s
// route: wall time, this process's peak thread count and resident memory growth. Then S calls
// one after another through the dispatcher beside curl making the same requests one after
// another with "Connection: close", on the fake service. The services run in a child process,
// so the figures are this process's own. Prints the figures; it never passes or fails.
//   runtime_bench [N=1000] [S=300] [P=300]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "fake_service.hpp"
#include "support/harness.hpp"
#include "support/proc_status.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAgents = R"({"ok":true,"agents":[{"id":"a1","name":"Ada","status":"running"}]})";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long status_field(const char* name) { return pt::test::proc_status_field("/proc/self/status", name); }

// Samples the thread count and resident memory of this process until stopped.
class Sampler {
 public:
  Sampler() : threads_(status_field("Threads")), rss_(status_field("VmRSS")) {
    thread_ = std::thread([this] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), status_field("Threads") - 1);  // not counting this one
        rss_ = std::max(rss_.load(), status_field("VmRSS"));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Sampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads() const { return threads_; }
  long peak_rss_kib() const { return rss_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_, rss_;
  std::thread thread_;
};

// Answers every request `delay` after its head arrived, then closes; any number at once.
class HeldServer {
 public:
  HeldServer(asio::io_context& io, std::chrono::milliseconds delay) : io_(io), acceptor_(io), delay_(delay) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(4096);
    accept();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Exchange {
    explicit Exchange(asio::io_context& io) : socket(io), timer(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf in;
    std::string reply;
  };
  void accept() {
    auto x = std::make_shared<Exchange>(io_);
    acceptor_.async_accept(x->socket, [this, x](std::error_code ec) {
      if (!ec) serve(x, delay_);
      accept();
    });
  }
  static void serve(const std::shared_ptr<Exchange>& x, std::chrono::milliseconds delay) {
    asio::async_read_until(x->socket, x->in, "\r\n\r\n", [x, delay](std::error_code ec, std::size_t) {
      if (ec) return;
      x->timer.expires_after(delay);
      x->timer.async_wait([x](std::error_code) {
        const std::string body = kAgents;
        x->reply =
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
            "\r\nconnection: close\r\n\r\n" + body;
        asio::async_write(x->socket, asio::buffer(x->reply), [x](std::error_code, std::size_t) {});
      });
    });
  }
  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
};

struct Ports {
  int held = 0, immediate = 0, fake = 0;
};

// The services in a child process: two event-loop servers, one that holds every agent list
// 2 s and one that answers at once, and the fake service. Returns their ports; the child ends
// when `keep_alive` closes.
Ports start_services(int& keep_alive, pid_t& child) {
  int ports[2], alive[2];
  if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) std::_Exit(1);
  child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    pt::raise_open_file_limit();
    asio::io_context io;
    HeldServer held(io, 2s), immediate(io, 0ms);
    std::thread loop([&io] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    pt::test::FakeService fast(16);
    fast.on("GET", "/desktop/agents", pt::test::ScriptedReply{200, kAgents});
    Ports p{held.port(), immediate.port(), fast.port()};
    if (::write(ports[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    char c;
    while (::read(alive[0], &c, 1) > 0) {}
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  Ports p;
  if (::read(ports[0], &p, sizeof p) != sizeof p) std::_Exit(1);
  ::close(ports[0]);
  keep_alive = alive[1];
  return p;
}

// Runs the curl tool on a config file of requests, then removes the file; the seconds it took.
double run_curl(const std::string& config, const std::string& options) {
  auto t = Clock::now();
  std::string cmd = "curl -sS --no-progress-meter " + options + " -K '" + config + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
  const double s = seconds_since(t);
  std::remove(config.c_str());
  return s;
}

std::string curl_config(const std::string& url, int n, bool close_each) {
  static int made = 0;
  std::string path = "/tmp/pt-runtime-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".cfg";
  std::ofstream out(path);
  out << "header = \"content-type: application/json\"\nheader = \"accept: application/json\"\n"
      << "header = \"authorization: Bearer bench-token\"\n";
  if (close_each) out << "header = \"Connection: close\"\n";
  for (int i = 0; i < n; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  return path;
}

// `n` calls through the dispatcher with at most `at_once` in flight: each answer starts the next.
// Seconds until the last answer; failed calls are counted into `failures`.
double calls_at_a_time(pt::test::Harness& h, int n, int at_once, int& failures) {
  struct Run {
    std::atomic<int> started{0}, answered{0}, failed{0};
    std::promise<void> all;
    std::function<void()> next;
  };
  auto run = std::make_shared<Run>();
  auto all = run->all.get_future();
  pt::CommandContext& ctx = h.context();
  // Answers come on the loop; the last one ends the run.
  run->next = [run, &ctx, n] {
    if (run->started.fetch_add(1) >= n) return;
    pt::dispatch_command(ctx, "list_team_agents", pt::Json::object(), [run, n](pt::Outcome o) {
      if (!o.ok) ++run->failed;
      run->next();
      if (run->answered.fetch_add(1) + 1 == n) run->all.set_value();
    });
  };
  auto t = Clock::now();
  for (int i = 0; i < std::min(n, at_once); ++i) run->next();
  all.wait();
  const double s = seconds_since(t);
  failures += run->failed;
  run->next = nullptr;  // it holds `run` itself
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int concurrent = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sequential = argc > 2 ? std::atoi(argv[2]) : 300;
  const int at_once = std::min(argc > 3 ? std::atoi(argv[3]) : 300, 300);
  pt::raise_open_file_limit();
  int keep_alive = -1;
  pid_t child = 0;
  const Ports ports = start_services(keep_alive, child);
  const auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
  const std::string held = url(ports.held), immediate = url(ports.immediate), fast = url(ports.fake);
  const std::string curl_parallel = "--parallel --parallel-immediate --parallel-max " + std::to_string(at_once);
  pt::test::LogCapture quiet(spdlog::level::err);
  int failures = 0;

  // ---- many calls, the same number in flight as curl ----
  struct Parallel {
    const char* label;
    std::string base;
    double ours = 0, curl = 0;
  };
  Parallel parallel[] = {{"answered after 2 s", held}, {"answered at once", immediate}};
  for (auto& p : parallel) {
    {
      pt::test::Harness h(p.base);
      h.sign_in("bench-token");
      h.call("get_app_info");
      p.ours = calls_at_a_time(h, concurrent, at_once, failures);
    }
    p.curl = run_curl(curl_config(p.base + "/desktop/agents", concurrent, false), curl_parallel);
  }

  // ---- all of them at once, each held 2 s ----
  double ours_all = 0;
  long threads_before = 0, threads_peak = 0, threads_after = 0, rss_before = 0, rss_peak = 0;
  {
    pt::test::Harness h(held);
    h.sign_in("bench-token");
    h.call("get_app_info");
    threads_before = status_field("Threads");
    rss_before = status_field("VmRSS");
    Sampler sampler;
    auto t = Clock::now();
    std::vector<std::future<pt::Outcome>> calls;
    calls.reserve(concurrent);
    for (int i = 0; i < concurrent; ++i) calls.push_back(h.start("list_team_agents"));
    for (auto& c : calls) {
      pt::Outcome o = c.get();
      if (!o.ok) {
        if (failures == 0) std::fprintf(stderr, "call failed: %s\n", o.text.c_str());
        ++failures;
      }
    }
    ours_all = seconds_since(t);
    sampler.finish();
    threads_peak = sampler.peak_threads();
    rss_peak = sampler.peak_rss_kib();
    threads_after = status_field("Threads");
  }

  // ---- one call after another ----
  double ours_seq = 0;
  {
    pt::test::Harness h(fast);
    h.sign_in("bench-token");
    h.call("list_team_agents");
    auto t = Clock::now();
    for (int i = 0; i < sequential; ++i)
      if (!h.call("list_team_agents").ok) ++failures;
    ours_seq = seconds_since(t);
  }
  const double curl_seq = run_curl(curl_config(fast + "/desktop/agents", sequential, true), "");

  ::close(keep_alive);
  ::waitpid(child, nullptr, 0);

  std::printf("service runtime: list_team_agents against services on 127.0.0.1 (child process)\n");
  for (const auto& p : parallel) {
    std::printf("%d calls, %d at a time, %s:\n", concurrent, std::min(concurrent, at_once), p.label);
    std::printf("  %-58s %8.3f s\n", "dispatcher", p.ours);
    std::printf("  %-58s %8.3f s\n", ("curl " + curl_parallel).c_str(), p.curl);
    std::printf("  ratio dispatcher/curl: %.2f\n", p.ours / p.curl);
  }
  std::printf("%d calls at once, each answered after 2 s:\n", concurrent);
  std::printf("  %-58s %8.3f s\n", "dispatcher", ours_all);
  std::printf("  threads: %ld before, %ld at the peak, %ld after\n", threads_before, threads_peak, threads_after);
  std::printf("  resident memory: %.1f MiB before, peak growth %.1f MiB\n", rss_before / 1024.0,
              (rss_peak - rss_before) / 1024.0);
  std::printf("%d calls one after another:\n", sequential);
  std::printf("  %-58s %8.3f s (%.0f us a call)\n", "dispatcher", ours_seq, ours_seq / sequential * 1e6);
  std::printf("  %-58s %8.3f s (%.0f us a call)\n", "curl, Connection: close", curl_seq, curl_seq / sequential * 1e6);
  std::printf("  ratio dispatcher/curl: %.2f\n", ours_seq / curl_seq);
  if (failures) std::printf("%d calls failed\n", failures);
  return 0;
}
