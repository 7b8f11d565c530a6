// What the framework needs of the operating system, one small interface each. A port adds its
// own implementation files here; the rest of the framework does not change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/shell.hpp"

class QObject;

namespace pt::fw {

// A system-wide key combination, reported once when it goes down and once when it comes up.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
  virtual bool register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler,
                                 std::string& error) = 0;
};
std::unique_ptr<GlobalShortcut> make_global_shortcut(QObject* parent);

// Opens a URL or file with the system's default application, without a shell in between.
bool open_with_default_app(const std::string& target, std::string& error);

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The single-instance rendezvous. start() either hands this launch to a running instance
// (Forwarded: the caller exits with status 0) or listens for later launches (Primary).
class SingleInstance {
 public:
  enum class Result { Primary, Forwarded, Unavailable };
  virtual ~SingleInstance() = default;
  // `on_launch` runs on the UI thread for every later launch, one at a time.
  virtual Result start(const LaunchMessage& self, std::function<void(LaunchMessage)> on_launch,
                       std::string& error) = 0;
};
std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id, QObject* parent);

// Termination signals (SIGTERM, SIGINT, SIGHUP) end the event loop in order, so the web
// profile writes out its storage instead of losing its last minute of writes.
void quit_on_termination_signals(QObject* parent);

}  // namespace pt::fw
