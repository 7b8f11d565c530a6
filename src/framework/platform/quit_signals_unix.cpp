/*
 * Turns SIGTERM, SIGINT and SIGHUP into an event the Qt loop can handle. The handler only sets a
 * flag and writes the signal number into one end of a nonblocking socket pair. A socket notifier
 * on the other end empties the pair and calls the quit callback. catch_termination_signals sets
 * this up once; later calls return at once.
 */
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_requested = 0;

void on_signal(int signo) {
  g_requested = 1;
  const char byte = static_cast<char>(signo);
  // If the pair's buffer is full, the byte is lost, but the flag is still set and the unread bytes
  // already wake the reader.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

void catch_termination_signals() {
  if (g_signal_pipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool termination_requested() { return g_requested != 0; }

int termination_fd() { return g_signal_pipe[0]; }

void quit_on_termination_signals(QObject* parent, std::function<void()> quit) {
  catch_termination_signals();
  if (g_signal_pipe[0] < 0) return;
  // Level-triggered: a signal caught before the loop ran is seen on its first turn.
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [quit = std::move(quit)] {
    char byte = 0;
    // Reads until the nonblocking socket is empty, so signals that arrive together cause one quit
    // and the notifier stops firing.
    while (::read(g_signal_pipe[0], &byte, 1) == 1) {}
    logger().info("Termination signal received, quitting");
    quit();
  });
}

}  // namespace pt::fw
