// Agent list throughput: N calls of list_team_agents through the dispatcher against the fake
// service on loopback, one after another and all at once, beside the curl command-line tool
// making the same requests. Prints the figures; it never passes or fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "support/harness.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock seconds since `t`, read from the steady clock so clock adjustments cannot skew a
// measurement.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times a shell command run through std::system; a nonzero exit status only prints a note, and the
// elapsed time is still returned and reported.
double run_shell(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are the request count and the number of workers, 200 and 8 when absent.
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 8;
  pt::test::FakeService svc;
  pt::test::install_default_routes(svc);
  pt::test::LogCapture quiet(spdlog::level::err);
  pt::test::Harness h(svc.base_url());
  h.sign_in("bench-token");

  // Failed calls are reported but stay in the timing, so the rate counts attempts rather than
  // successes.
  auto t = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!h.call("list_team_agents").ok) std::fprintf(stderr, "call failed\n");
  const double ours_seq = seconds_since(t);

  t = Clock::now();
  {
    std::vector<std::future<void>> waves;
    // Each fetch_add claims one request: with n=200 and 8 workers, exactly the claims numbered 0
    // to 199 make a call, and each worker stops at its first claim of 200 or more.
    std::atomic<int> next{0};
    for (int w = 0; w < concurrency; ++w)
      waves.push_back(std::async(std::launch::async, [&] {
        while (next.fetch_add(1) < n)
          if (!h.call("list_team_agents").ok) std::fprintf(stderr, "call failed\n");
      }));
  }
  const double ours_par = seconds_since(t);

  const std::string url = svc.base_url() + "/desktop/agents";
  const std::string curl_one =
      "curl -sS -o /dev/null -H 'content-type: application/json' -H 'accept: application/json' "
      "-H 'authorization: Bearer bench-token' '" +
      url + "'";
  // One curl process per request, so process start-up is part of curl's figure.
  const double curl_seq = run_shell("for i in $(seq " + std::to_string(n) + "); do " + curl_one + "; done");
  // xargs starts up to `concurrency` shells at once, one for each number from seq; the {}
  // placeholder never appears in the command.
  const double curl_par = run_shell("seq " + std::to_string(n) + " | xargs -P " + std::to_string(concurrency) +
                                    " -I{} sh -c \"" + curl_one + "\"");

  std::printf("list_team_agents, %d requests, fake service on 127.0.0.1\n", n);
  std::printf("%-28s %10s %12s\n", "", "seconds", "requests/s");
  // Requests per second is n over the seconds, e.g. 200 requests in 0.5 s gives 400.0.
  std::printf("%-28s %10.3f %12.1f\n", "dispatcher, sequential", ours_seq, n / ours_seq);
  std::printf("%-28s %10.3f %12.1f\n", "curl CLI, sequential", curl_seq, n / curl_seq);
  std::printf("%-28s %10.3f %12.1f\n", ("dispatcher, " + std::to_string(concurrency) + " at once").c_str(), ours_par,
              n / ours_par);
  std::printf("%-28s %10.3f %12.1f\n", ("curl CLI, " + std::to_string(concurrency) + " at once").c_str(), curl_par,
              n / curl_par);
  // A ratio above 1 means curl took longer than the dispatcher.
  std::printf("ratio curl/dispatcher: sequential %.2f, concurrent %.2f\n", curl_seq / ours_seq, curl_par / ours_par);
  return 0;
}
