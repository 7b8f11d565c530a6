/*
 * Connects the app to the desktop shell. It parses shortcut text into an Accelerator and labels
 * it, sizes and centres the first window, and builds the tray icon, menu and click handling. It
 * also registers the quick-invoke shortcut, which emits an event to the page. A later launch's
 * arguments are logged with auth-callback queries cut, the main window is brought forward, and
 * auth callbacks, upload links and resolved upload paths reach the page as JSON string arrays.
 */
#include "core/shell.hpp"

#include <algorithm>
#include <cctype>

#include "core/core_commands.hpp"
#include "core/logging.hpp"
#include "core/path_bytes.hpp"
#include "core/utf8.hpp"

namespace pt {
namespace {

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Shown, restored when minimised, and focused: the tray's "Show Plumtrax" and left click and a
// later launch alike.
void bring_forward(DesktopShell& shell) {
  WindowOps* w = shell.window(kMainWindow);
  // With no main window, nothing happens.
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
}

std::vector<std::string> with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (starts_with(a, prefix)) out.push_back(a);
  return out;
}

// What a later launch hands over waits for the page if it does not listen yet.
void deliver_list(DesktopShell& shell, const char* event, const std::vector<std::string>& items) {
  Json payload = Json::array();
  for (const auto& s : items) payload.push_back(s);
  shell.app().deliver(event, dump_json(payload));
}

// Command on a Mac, Control elsewhere.
#if defined(__APPLE__)
constexpr unsigned kModCommandOrControl = kModSuper;
#else
constexpr unsigned kModCommandOrControl = kModControl;
#endif

}  // namespace

// Splits on every '+', so "Ctrl++" or an empty text gives an empty token and fails. Every part but
// the last must be a modifier, matched without regard to case, and repeats are harmless. The last
// part is the key. Off a Mac, "CmdOrCtrl+Shift+k" gives Control|Shift with key "K". On failure
// `out` is left untouched.
bool parse_accelerator(std::string_view text, Accelerator& out, std::string& error) {
  Accelerator acc;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = upper_ascii(parts[i]);
    if (p.empty()) {
      error = "Couldn't parse shortcut \"" + std::string(text) + "\": empty token";
      return false;
    }
    bool last = i + 1 == parts.size();
    if (!last) {
      if (p == "SHIFT")
        acc.modifiers |= kModShift;
      else if (p == "CTRL" || p == "CONTROL")
        acc.modifiers |= kModControl;
      else if (p == "ALT" || p == "OPTION")
        acc.modifiers |= kModAlt;
      else if (p == "SUPER" || p == "META" || p == "CMD" || p == "COMMAND")
        acc.modifiers |= kModSuper;
      else if (p == "CMDORCTRL" || p == "COMMANDORCONTROL")
        acc.modifiers |= kModCommandOrControl;
      else {
        error = "Couldn't parse shortcut \"" + std::string(text) + "\": unknown modifier " + parts[i];
        return false;
      }
      continue;
    }
    // A key is one letter or digit, or F followed by one or two digits ("F1", "F12", also "F0"),
    // stored uppercased.
    bool single = p.size() == 1 && std::isalnum(static_cast<unsigned char>(p[0]));
    bool function_key = p.size() >= 2 && p.size() <= 3 && p[0] == 'F' &&
                        std::isdigit(static_cast<unsigned char>(p[1])) &&
                        (p.size() == 2 || std::isdigit(static_cast<unsigned char>(p[2])));
    if (single || function_key) {
      acc.key = p;
    } else if (p == "SPACE") {
      acc.key = "Space";
    } else {
      error = "Couldn't parse shortcut \"" + std::string(text) + "\": unknown key " + parts[i];
      return false;
    }
  }
  out = acc;
  return true;
}

// Labels follow a fixed order, Super, Control, Alt, Shift, whatever order the text used. Off a
// Mac, Shift|Control with key "K" gives "Ctrl+Shift+K".
std::string accelerator_label(const Accelerator& a) {
  struct Label {
    unsigned modifier;
    const char* text;
  };
#if defined(__APPLE__)
  // As the page writes it: "⌘⇧C".
  static constexpr Label kLabels[] = {
      {kModSuper, "\u2318"}, {kModControl, "\u2303"}, {kModAlt, "\u2325"}, {kModShift, "\u21E7"}};
#else
  static constexpr Label kLabels[] = {
      {kModSuper, "Super+"}, {kModControl, "Ctrl+"}, {kModAlt, "Alt+"}, {kModShift, "Shift+"}};
#endif
  std::string out;
  for (const Label& l : kLabels)
    if (a.modifiers & l.modifier) out += l.text;
  return out + a.key;
}

FirstWindow fit_first_window(const ScreenArea& available, const FrameMargins& frame, int width, int height,
                             int min_width, int min_height) {
  // The room left once the frame is taken off is at least 1, so a screen smaller than the frame
  // still gives a positive size.
  const int room_w = std::max(1, available.width - frame.left - frame.right);
  const int room_h = std::max(1, available.height - frame.top - frame.bottom);
  FirstWindow w;
  // The minimums shrink to the room, then the size is clamped between minimum and room. Requested
  // width 1200 on a 1000-wide area with frame 10+10 gives room 980, width 980 and frame_x = x +
  // (1000 - 1000) / 2 = x.
  w.min_width = std::min(min_width, room_w);
  w.min_height = std::min(min_height, room_h);
  w.width = std::max(w.min_width, std::min(width, room_w));
  w.height = std::max(w.min_height, std::min(height, room_h));
  w.frame_x = available.x + (available.width - (w.width + frame.left + frame.right)) / 2;
  w.frame_y = available.y + (available.height - (w.height + frame.top + frame.bottom)) / 2;
  return w;
}

// A solid 32 by 32 RGBA image, with the same four bytes for every pixel.
TrayIconImage tray_icon_image() {
  TrayIconImage img;
  img.width = 32;
  img.height = 32;
  img.rgba.reserve(32 * 32 * 4);
  for (int i = 0; i < 32 * 32; ++i) img.rgba.insert(img.rgba.end(), {0x63, 0x66, 0xF1, 0xFF});
  return img;
}

bool setup_tray(DesktopShell& shell, std::string& error) {
  TraySpec spec;
  spec.menu = {{"show", "Show Plumtrax", true}, {"quit", "Quit", true}};
  spec.icon = tray_icon_image();
  spec.tooltip = "Plumtrax Desktop";
  // Both handlers keep `shell` by reference, so the shell must outlive the tray.
  spec.on_menu = [&shell](const std::string& id) { handle_tray_menu_event(shell, id); };
  spec.on_mouse = [&shell](const TrayMouseEvent& e) { handle_tray_mouse_event(shell, e); };
  return shell.create_tray(std::move(spec), error);
}

void handle_tray_menu_event(DesktopShell& shell, const std::string& id) {
  if (id == "show") {
    bring_forward(shell);
  } else if (id == "quit") {
    shell.exit(0);
  }
}

void handle_tray_mouse_event(DesktopShell& shell, const TrayMouseEvent& event) {
  if (event.kind == TrayMouseKind::Click && event.button == MouseButton::Left) bring_forward(shell);
}

void setup_global_shortcuts(DesktopShell& shell) {
  Accelerator acc;
  std::string error;
  if (!parse_accelerator(kQuickInvokeAccelerator, acc, error)) {
    logger().error("Failed to setup global shortcuts: {}", error);
    return;
  }
  shell.register_shortcut(
      acc, [&shell](ShortcutState s) { handle_quick_invoke_shortcut(shell, s); },
      [](const std::string& why) {
        if (why.empty())
          logger().info("Global shortcuts registered");
        else
          logger().error("Failed to setup global shortcuts: {}", why);
      });
}

void handle_quick_invoke_shortcut(DesktopShell& shell, ShortcutState state) {
  // Only the press triggers; the release is ignored.
  if (state == ShortcutState::Released) return;
  logger().info("Quick invoke shortcut triggered");
  std::string err;
  if (!shell.app().emit("quick-invoke", "null", &err)) logger().error("Failed to emit quick-invoke event: {}", err);
}

std::string format_launch_argv(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    std::string_view a = args[i];
    // An auth callback loses everything from its first '?' so its query never reaches the log;
    // with no '?' it is logged whole.
    if (starts_with(a, kAuthCallbackPrefix)) a = a.substr(0, a.find('?'));
    out += debug_quoted(a);
  }
  return out + "]";
}

void handle_second_launch(DesktopShell& shell, const std::vector<std::string>& args, const std::string& cwd) {
  logger().info("Secondary launch intercepted with argv: {}", format_launch_argv(args));
  bring_forward(shell);

  auto callbacks = with_prefix(args, kAuthCallbackPrefix);
  if (!callbacks.empty()) deliver_list(shell, "pt-deep-link-forwarded", callbacks);
  auto uploads = with_prefix(args, kLoftbinUploadPrefix);
  if (!uploads.empty()) deliver_list(shell, "pt-loftbin-deep-link", uploads);

  // Relative paths are resolved against the later launch's own working directory, never this
  // instance's.
  auto paths = resolve_upload_paths(upload_paths_from_args(args), cwd);
  if (!paths.empty()) {
    logger().info("CLI --loftbin-upload forwarded {} paths", paths.size());
    // A name that is not UTF-8 keeps its bytes: the text the page sends back stands for them.
    for (auto& p : paths) p = path_text_for_page(p);
    deliver_list(shell, "pt-loftbin-cli-upload", paths);
  }
}

std::vector<std::string> resolve_upload_paths(std::vector<std::string> paths, const std::string& cwd) {
  const bool usable_cwd = !cwd.empty() && cwd[0] == '/';
  std::vector<std::string> out;
  std::size_t refused = 0;
  for (auto& p : paths) {
    // Empty, absolute and deep-link paths pass unchanged. A relative path gets a '/' only when cwd
    // lacks one: cwd "/home/u" with "a.txt" gives "/home/u/a.txt".
    if (p.empty() || p[0] == '/' || starts_with(p, kDeepLinkScheme)) {
      out.push_back(std::move(p));
    } else if (usable_cwd) {
      out.push_back((cwd.back() == '/' ? cwd : cwd + "/") + p);
    } else {
      ++refused;
    }
  }
  // Resolved against this instance's own folder, such a path could name another file.
  if (refused)
    logger().warn("Refused {} relative upload paths of a later launch that has no usable working directory", refused);
  return out;
}

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Starts at 1, skipping the program's own path.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (starts_with(args[i], kDeepLinkScheme)) out.push_back(args[i]);
  return out;
}

std::vector<std::string> unforwarded_deep_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (auto& link : deep_links_in_args(args))
    if (!starts_with(link, kAuthCallbackPrefix) && !starts_with(link, kLoftbinUploadPrefix)) out.push_back(link);
  return out;
}

}  // namespace pt
