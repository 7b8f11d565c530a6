// Upload throughput and peak memory: upload_to_loftbin through the dispatcher to the fake
// service on loopback for files of 1 MiB, 100 MiB and 500 MiB (or the sizes in MiB given as
// arguments: upload_bench [MIB...]), beside the curl command-line
// tool sending the same files the same way (one multipart part "files", the bearer header, no
// 100-continue wait). Prints the figures; it never passes or fails.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "support/harness.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

// This process's peak resident set so far, and its resident set now, in KiB.
long vm_hwm_kib() { return pt::test::proc_status_field("/proc/self/status", "VmHWM"); }
long vm_rss_kib() { return pt::test::proc_status_field("/proc/self/status", "VmRSS"); }

// Resets the peak so each size gets its own figure (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_file(const std::string& path, std::size_t bytes) {
  std::mt19937_64 rng(42);                    // NOLINT(cert-msc51-cpp): the same contents every run
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

struct ChildRun {
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs curl directly and reads its own peak memory from wait4.
ChildRun run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {-1, -1};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {std::chrono::duration<double>(Clock::now() - t).count(), ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  pt::test::FakeService svc;
  pt::test::install_files_routes(svc);  // upload bodies are counted, not kept
  pt::test::LogCapture quiet(spdlog::level::err);
  pt::test::TempDir dir;
  pt::test::Harness h(svc.base_url());
  h.sign_in("bench-token");

  std::vector<std::pair<std::string, std::size_t>> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::size_t mib = std::strtoull(argv[i], nullptr, 10);
    if (mib > 0) sizes.emplace_back(std::to_string(mib) + " MiB", mib << 20);
  }
  if (sizes.empty()) sizes = {{"1 MiB", 1u << 20}, {"100 MiB", 100u << 20}, {"500 MiB", 500u << 20}};
  std::printf("upload_to_loftbin vs curl -F, fake service on 127.0.0.1 (files in the page cache)\n");
  std::printf("%-8s %-10s %9s %10s %14s\n", "size", "tool", "seconds", "MiB/s", "peak RSS KiB");
  for (const auto& [label, bytes] : sizes) {
    std::string path = dir / (std::string("bench-") + std::to_string(bytes) + ".bin");
    write_file(path, bytes);
    const int rounds = bytes <= (1u << 20) ? 50 : 3;

    long base = vm_rss_kib();
    reset_peak();
    auto t = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto a = h.call("upload_to_loftbin", {{"paths", {path}}}, std::chrono::seconds(600));
      if (!a.ok || !a.json()["ok"].get<bool>()) std::fprintf(stderr, "upload failed: %s\n", a.text.c_str());
    }
    double ours = std::chrono::duration<double>(Clock::now() - t).count() / rounds;
    long peak = vm_hwm_kib();

    double curl_total = 0;
    long curl_peak = 0;
    for (int i = 0; i < rounds; ++i) {
      auto r = run_curl({"curl", "-sS", "-o", "/dev/null", "-H", "authorization: Bearer bench-token", "-H",
                         "Expect:", "-F", "files=@" + path, svc.base_url() + "/desktop/loftbin/upload"});
      curl_total += r.seconds;
      curl_peak = std::max(curl_peak, r.max_rss_kib);
    }
    double curl = curl_total / rounds;
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("%-8s %-10s %9.3f %10.1f %14ld  (process incl. fake service; +%ld over its resident size before)\n",
                label.c_str(), "dispatcher", ours, mib / ours, peak, peak - base);
    std::printf("%-8s %-10s %9.3f %10.1f %14ld  (the curl process alone)\n", label.c_str(), "curl CLI", curl,
                mib / curl, curl_peak);
    std::filesystem::remove(path);
  }
  return 0;
}
