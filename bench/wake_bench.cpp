// What it costs one thread to wake another that sleeps on a file descriptor, the way the page's
// calls hop between the UI thread and the event loop: once where the scheduler may place the
// two as it likes (it mostly runs the woken thread where the waker was), and once with the two
// held on different processors (the woken one's processor was idle). A call through the page
// wakes about ten threads in turn, so on a machine where the second figure is large, a call
// costs that many times over what the same work on one thread costs. Prints the figures; it
// never passes or fails.
//   wake_bench [WAKES=2000] [GAP_US=500]
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct Figures {
  double latency_us = 0;
  int same_cpu_percent = 0;
};

// The waker sleeps `gap` between wakes, so both threads are idle when the next one comes.
Figures measure(int wakes, std::chrono::microseconds gap, int waker_cpu, int sleeper_cpu) {
  const int fd = ::eventfd(0, 0);
  std::atomic<int> woken{0};
  std::atomic<std::int64_t> sent_ns{0};
  std::atomic<int> waker_on{-1};
  double total_us = 0;
  int same = 0;
  std::thread sleeper([&] {
    if (sleeper_cpu >= 0) pin_to(sleeper_cpu);
    for (int i = 0; i < wakes; ++i) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      const auto now = Clock::now().time_since_epoch();
      total_us += (std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - sent_ns.load()) / 1000.0;
      if (sched_getcpu() == waker_on.load()) ++same;
      std::uint64_t value = 0;
      (void)!::read(fd, &value, sizeof value);
      woken.store(i + 1);
    }
  });
  if (waker_cpu >= 0) pin_to(waker_cpu);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < wakes; ++i) {
    while (woken.load() < i) std::this_thread::sleep_for(std::chrono::microseconds(10));
    std::this_thread::sleep_for(gap);
    waker_on.store(sched_getcpu());
    sent_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  sleeper.join();
  ::close(fd);
  return {total_us / wakes, same * 100 / wakes};
}

}  // namespace

int main(int argc, char** argv) {
  const int wakes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::chrono::microseconds gap(argc > 2 ? std::atoi(argv[2]) : 500);
  std::printf("One thread waking another over an eventfd, %d wakes, %lld us apart:\n", wakes,
              static_cast<long long>(gap.count()));
  // Each measurement in a thread of its own, so that pinning the waker does not outlast it.
  Figures placed;
  std::thread([&] { placed = measure(wakes, gap, -1, -1); }).join();
  std::printf("  placed by the scheduler          %7.1f us to wake (%d%% woke on the waker's processor)\n",
              placed.latency_us, placed.same_cpu_percent);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    std::printf("  held on different processors    (one processor only)\n");
    return 0;
  }
  int cpus[2] = {-1, -1};
  for (int c = 0, found = 0; c < CPU_SETSIZE && found < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cpus[found++] = c;
  Figures apart;
  std::thread([&] { apart = measure(wakes, gap, cpus[0], cpus[1]); }).join();
  std::printf("  held on different processors    %7.1f us to wake\n", apart.latency_us);
  return 0;
}
