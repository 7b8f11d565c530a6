// The application's presence outside its window: tray, global shortcut and later launches.
// Written against small interfaces that the desktop framework implements, so the rules run
// (and are tested) without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace pt {

inline constexpr const char* kMainWindow = "main";
// The quick-task shortcut. Not Ctrl+Shift+C on Linux: that is the copy key of GNOME Terminal,
// Konsole and xfce4-terminal, which a global shortcut would take from them. Ctrl+Alt+Space is
// bound by none of the common desktops or their terminals (the README gives the reasons).
#if defined(__APPLE__)
inline constexpr const char* kQuickInvokeAccelerator = "CmdOrCtrl+Shift+C";
#else
inline constexpr const char* kQuickInvokeAccelerator = "Ctrl+Alt+Space";
#endif
inline constexpr std::string_view kAuthCallbackPrefix = "plumtrax://auth/callback";
inline constexpr std::string_view kLoftbinUploadPrefix = "plumtrax://loftbin/upload";
inline constexpr std::string_view kDeepLinkScheme = "plumtrax:";

// A window, looked up by its label each time it is needed.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayIconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class TrayMouseKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayMouseEvent {
  TrayMouseKind kind = TrayMouseKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  TrayIconImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayMouseEvent&)> on_mouse;
};

// Modifier bits of a parsed accelerator.
enum Modifier : unsigned { kModShift = 1, kModControl = 2, kModAlt = 4, kModSuper = 8 };

struct Accelerator {
  unsigned modifiers = 0;
  // The key as an upper-case letter or digit ("C"), or a named key ("F5", "Space").
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// "CmdOrCtrl+Shift+C" and the like; Cmd/Super on macOS, Control elsewhere for CmdOrCtrl.
bool parse_accelerator(std::string_view text, Accelerator& out, std::string& error);
// The keys as this system names them: "⌘⇧C" on macOS, "Ctrl+Alt+Space" elsewhere.
std::string accelerator_label(const Accelerator& accelerator);

enum class ShortcutState { Pressed, Released };

// What the shell rules need of the desktop framework.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual AppHandle& app() = 0;
  // The window with this label, or null when there is none.
  virtual WindowOps* window(std::string_view label) = 0;
  // Puts up the tray icon, now or, when no tray is there yet, once one appears.
  virtual bool create_tray(TraySpec spec, std::string& error) = 0;
  // Registers the system-wide shortcut. `done` runs once, at once or later (a desktop may ask the
  // user first), with an empty text when the shortcut can fire, else with why it cannot.
  virtual void register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler,
                                 std::function<void(const std::string& error)> done) = 0;
  // The framework's orderly exit with a status.
  virtual void exit(int status) = 0;
};

bool setup_tray(DesktopShell& shell, std::string& error);
void handle_tray_menu_event(DesktopShell& shell, const std::string& id);
void handle_tray_mouse_event(DesktopShell& shell, const TrayMouseEvent& event);

// Logs "Global shortcuts registered" once the shortcut can fire, else the reason it cannot.
void setup_global_shortcuts(DesktopShell& shell);
void handle_quick_invoke_shortcut(DesktopShell& shell, ShortcutState state);

// A later launch's whole argument list (program path first) and its working directory, in the
// running instance. Relative upload paths resolve against `cwd`.
void handle_second_launch(DesktopShell& shell, const std::vector<std::string>& args, const std::string& cwd);

// A later launch's upload paths as the running instance uses them: relative ones made absolute
// against `cwd`, or dropped (and logged) when the launch had no usable working directory, as
// one started from a deleted folder has not; absolute paths, links and empty ones unchanged.
std::vector<std::string> resolve_upload_paths(std::vector<std::string> paths, const std::string& cwd);

// The argument list as the later-launch log line writes it, callback queries cut off.
std::string format_launch_argv(const std::vector<std::string>& args);

// The links of the app's scheme that no forwarding event carries (the deep-link facility's
// new-URL event sends these).
std::vector<std::string> unforwarded_deep_links(const std::vector<std::string>& args);
// Every link of the app's scheme among a launch's arguments.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args);

// The first window on a screen: its size, its minimum and where its frame goes, in the screen's
// logical pixels. `available` is the screen's area less panels and docks; `frame` what the window
// manager adds around the window (title bar, borders), as far as known.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
struct FrameMargins {
  int left = 0, top = 0, right = 0, bottom = 0;
};
struct FirstWindow {
  int width = 0, height = 0, min_width = 0, min_height = 0;
  int frame_x = 0, frame_y = 0;  // the frame's top-left corner
};
// The wanted size where it fits, else as large as the area allows with the frame; the minimum
// kept where the area allows it, else brought down to the area; centred on the area.
FirstWindow fit_first_window(const ScreenArea& available, const FrameMargins& frame, int width, int height,
                             int min_width, int min_height);

// The tray icon: 32 x 32 pixels of the opaque colour #6366F1.
TrayIconImage tray_icon_image();

}  // namespace pt
