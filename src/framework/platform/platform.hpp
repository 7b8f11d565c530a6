// What the framework needs of the operating system, one small interface each. A port adds its
// own implementation files here; the rest of the framework does not change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/shell.hpp"
#include "framework/launch_message.hpp"

class QObject;
class QWidget;

namespace pt {
class Runtime;
}

namespace pt::fw {

// What the system made of the global shortcut.
struct ShortcutBinding {
  enum class State { Pending, Registered, Unavailable };
  State state = State::Pending;
  // The keys that fire it, as the desktop names them; empty when a desktop bound it to none.
  std::string keys;
  // Unavailable: why it cannot fire.
  std::string error;
};

// A system-wide key combination, reported once when it goes down and once when it comes up.
// Registered through the desktop portal where the session offers it, else with an X11 key grab
// where one can fire (an X11 session), else not at all.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;
  // `changed` runs on the UI thread once the registration is settled (at once or after the
  // desktop has asked the user) and again whenever the desktop changes the binding.
  virtual void register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler,
                                 std::function<void(const ShortcutBinding&)> changed) = 0;
};
std::unique_ptr<GlobalShortcut> make_global_shortcut(QObject* parent);
// The X11 key grab alone (a synchronous answer: empty, or why it failed).
std::unique_ptr<GlobalShortcut> make_x11_global_shortcut(QObject* parent);
// Whether this is a Wayland session, also for a program that runs on its XWayland display: an
// X11 key grab there fires only while an X11 program has the focus.
bool wayland_session();

// The XEmbed system tray of an X11 screen: whether one is there, and `appeared` (on the UI
// thread) when a tray takes the screen's tray selection. Present never on other platforms.
class TrayWatch {
 public:
  virtual ~TrayWatch() = default;
  virtual bool present() = 0;
};
std::unique_ptr<TrayWatch> watch_xembed_tray(QObject* parent, std::function<void()> appeared);

// Opens a URL or file with the system's default application, without a shell in between; the
// runtime's loop reaps the program it starts.
bool open_with_default_app(Runtime& runtime, const std::string& target, std::string& error);

// The single-instance rendezvous. start() hands this launch to the running instance, waiting
// for a busy or stopped one up to `wait`, or takes the rendezvous over when nobody holds it.
class SingleInstance {
 public:
  enum class Result {
    Primary,      // this launch is the running instance now; serve() takes the later ones
    Forwarded,    // the running instance took this launch: exit with status 0
    Refused,      // the running instance would not take this launch
    Unanswered,   // an instance runs but did not take this launch in time
    Unavailable,  // no rendezvous can be had: run on its own
    Interrupted   // a termination signal came while this launch waited
  };
  virtual ~SingleInstance() = default;
  virtual Result start(const LaunchMessage& self, std::string& error) = 0;
  // Primary only: `on_launch` runs on the thread of `context` (the UI thread) for every later
  // launch, once each, as soon as its message is whole (a launch that sends slowly, or never,
  // holds up none of the others).
  virtual void serve(QObject* context, std::function<void(LaunchMessage)> on_launch) = 0;
  // Gives the rendezvous up: later launches start a new instance. Removes the socket file only
  // while it is still the one this instance made.
  virtual void release() = 0;
};
// The rendezvous folder comes from `env` (XDG_RUNTIME_DIR, HOME, XDG_CACHE_HOME).
std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id,
                                                     std::chrono::milliseconds wait = std::chrono::seconds(30),
                                                     Environment env = system_environment());

// Termination signals (SIGTERM, SIGINT, SIGHUP) are caught from this call on, first thing in
// main: one that comes while the application starts is kept until its event loop can quit in
// order, instead of killing the process with the rendezvous left behind.
void catch_termination_signals();
// Whether a termination signal has come; any thread.
bool termination_requested();
// A descriptor that becomes readable once a termination signal has come (for a wait in poll()).
int termination_fd();
// Termination signals, also one caught before, call `quit` on the UI thread once its event loop
// runs, so the loop ends in order and the web profile writes out its storage instead of losing
// its last minute of writes.
void quit_on_termination_signals(QObject* parent, std::function<void()> quit);

// First thing in main, while no other thread runs: the launcher's startup notification id or
// activation token is taken out of the environment, and what the web engine would set there
// once its threads run is set already, so that nothing changes the environment afterwards.
void settle_environment();
// The id or token the launcher gave this process, taken then; empty when it gave none.
const std::string& launcher_startup_id();

// Whether the windowing system Qt is about to use can be reached; Qt aborts the process
// otherwise. Only what can be told beforehand: a platform plugin that then fails still aborts
// inside Qt, which the caller catches through Qt's fatal-message handler.
bool gui_platform_reachable(std::string& error);

// Brings a top-level window to the front with the keyboard focus, as the desktop's focus rules
// want it asked: with the time of the launch's startup notification when the launch brought
// one, else with a fresh time from the window system (a tray click or a menu selection reach
// us over D-Bus and carry none).
class WindowActivator {
 public:
  virtual ~WindowActivator() = default;
  virtual void activate(QWidget* window, const std::string& startup_id) = 0;
  // Just before the first window is shown, with the id or token this process was launched
  // with: the window system learns that the launch is answered, as when Qt reads it itself.
  virtual void before_first_show(QWidget* window, const std::string& startup_id) = 0;
};
std::unique_ptr<WindowActivator> make_window_activator();

}  // namespace pt::fw
