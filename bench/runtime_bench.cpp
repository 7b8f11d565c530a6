// The service runtime under load: 1000 list_team_agents calls at once against a route that
// answers after 2 s (wall time, peak thread count, peak resident memory growth) beside the
// curl tool making the same 1000 requests from one process with --parallel-max 300; then 300
// calls one after another through the dispatcher beside curl making the same requests one
// after another with "Connection: close". The services run in a child process, so the
// figures are this process's own: the held route on a small event-loop server of the bench's
// own (the test fake's library accepts a few connections at a time), the other on the fake
// service. Prints the figures; it never passes or fails.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Answers every request 2 s after its head arrived, then closes; any number at once.
class SlowServer {
 public:
  explicit SlowServer(asio::io_context& io) : io_(io), acceptor_(io) {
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
      if (!ec) serve(x);
      accept();
    });
  }
  static void serve(const std::shared_ptr<Exchange>& x) {
    asio::async_read_until(x->socket, x->in, "\r\n\r\n", [x](std::error_code ec, std::size_t) {
      if (ec) return;
      x->timer.expires_after(2s);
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
};

// The services in a child process: one that holds every agent list 2 s, one that answers at
// once. Returns their ports; the child ends when `keep_alive` closes.
std::pair<int, int> start_services(int& keep_alive, pid_t& child) {
  int ports[2], alive[2];
  if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) std::_Exit(1);
  child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    pt::raise_open_file_limit();
    asio::io_context io;
    SlowServer slow(io);
    std::thread loop([&io] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    pt::test::FakeService fast(16);
    fast.on("GET", "/desktop/agents", pt::test::ScriptedReply{200, kAgents});
    int p[2] = {slow.port(), fast.port()};
    if (::write(ports[1], p, sizeof p) != sizeof p) std::_Exit(1);
    char c;
    while (::read(alive[0], &c, 1) > 0) {}
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  int p[2] = {0, 0};
  if (::read(ports[0], p, sizeof p) != sizeof p) std::_Exit(1);
  ::close(ports[0]);
  keep_alive = alive[1];
  return {p[0], p[1]};
}

// Runs the curl tool on a config file of requests; the seconds it took.
double run_curl(const std::string& config, const std::string& options) {
  auto t = Clock::now();
  std::string cmd = "curl -sS --no-progress-meter " + options + " -K '" + config + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
  return seconds_since(t);
}

std::string curl_config(const std::string& url, int n, bool close_each) {
  std::string path = "/tmp/pt-runtime-bench-" + std::to_string(::getpid()) + (close_each ? "-seq" : "-par") + ".cfg";
  std::ofstream out(path);
  out << "header = \"content-type: application/json\"\nheader = \"accept: application/json\"\n"
      << "header = \"authorization: Bearer bench-token\"\n";
  if (close_each) out << "header = \"Connection: close\"\n";
  for (int i = 0; i < n; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int concurrent = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sequential = argc > 2 ? std::atoi(argv[2]) : 300;
  pt::raise_open_file_limit();
  int keep_alive = -1;
  pid_t child = 0;
  auto [slow_port, fast_port] = start_services(keep_alive, child);
  const std::string slow = "http://127.0.0.1:" + std::to_string(slow_port);
  const std::string fast = "http://127.0.0.1:" + std::to_string(fast_port);
  pt::test::LogCapture quiet(spdlog::level::err);

  // ---- many calls at once, each held 2 s ----
  double ours_par = 0;
  long threads_before = 0, threads_peak = 0, threads_after = 0, rss_before = 0, rss_peak = 0;
  int failures = 0;
  {
    pt::test::Harness h(slow);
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
    ours_par = seconds_since(t);
    sampler.finish();
    threads_peak = sampler.peak_threads();
    rss_peak = sampler.peak_rss_kib();
    threads_after = status_field("Threads");
  }
  const double curl_par = run_curl(curl_config(slow + "/desktop/agents", concurrent, false),
                                   "--parallel --parallel-immediate --parallel-max 300");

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

  std::printf("service runtime: list_team_agents against the fake service on 127.0.0.1 (child process)\n");
  std::printf("%d calls at once, each answered after 2 s:\n", concurrent);
  std::printf("  %-34s %8.3f s\n", "dispatcher", ours_par);
  std::printf("  %-34s %8.3f s\n", "curl --parallel-max 300", curl_par);
  std::printf("  threads: %ld before, %ld at the peak, %ld after\n", threads_before, threads_peak, threads_after);
  std::printf("  resident memory: %.1f MiB before, peak growth %.1f MiB\n", rss_before / 1024.0,
              (rss_peak - rss_before) / 1024.0);
  std::printf("%d calls one after another:\n", sequential);
  std::printf("  %-34s %8.3f s (%.0f us a call)\n", "dispatcher", ours_seq, ours_seq / sequential * 1e6);
  std::printf("  %-34s %8.3f s (%.0f us a call)\n", "curl, Connection: close", curl_seq, curl_seq / sequential * 1e6);
  std::printf("  ratio dispatcher/curl: %.2f\n", ours_seq / curl_seq);
  if (failures) std::printf("%d calls failed\n", failures);
  return 0;
}
