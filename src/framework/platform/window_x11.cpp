// X11: whether the display can be opened before Qt tries, and bringing a window forward with
// the keyboard focus. Qt stamps its own activation requests with the last X event it saw, which
// a tray menu selection over D-Bus or a later launch's message never is; the window manager and
// the X server then refuse the focus while another client holds it. Freedesktop applications
// stamp the request with the launch's startup notification time, or else with a fresh server
// time got from a property change, and end the launch's feedback once the window is up.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <qpa/qplatformnativeinterface.h>
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWidget>

#include "core/logging.hpp"
#include "framework/platform/activation_wayland.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

// The connection the display check opened. Kept open for the focus requests: closing the only
// client's connection makes an X server with no other clients reset, and Qt's connection,
// made next, would wait for that.
xcb_connection_t* g_checked = nullptr;

}  // namespace

bool gui_platform_reachable(std::string& error) {
  // Only the X11 plugin is judged here; with any other choice Qt speaks for itself.
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return true;
  if (platform.isEmpty() && qgetenv("XDG_SESSION_TYPE") == "wayland") return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    error = "cannot open the display: DISPLAY is not set";
    return false;
  }
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    error = std::string("cannot open the display ") + display;
    return false;
  }
  if (g_checked) xcb_disconnect(g_checked);
  g_checked = c;
  return true;
}

namespace {

class X11Activator : public WindowActivator {
 public:
  ~X11Activator() override {
    if (conn_) xcb_disconnect(conn_);
  }

  void activate(QWidget* window, const std::string& startup_id) override {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !connect()) {
      // Wayland: the compositor is asked with the launch's token, on Qt's connection.
      activate_on_wayland(window->windowHandle(), startup_id);
      window->activateWindow();
      return;
    }
    const auto target = static_cast<xcb_window_t>(window->winId());
    xcb_timestamp_t time = startup_id_time(startup_id);
    if (time == XCB_CURRENT_TIME) time = server_time();
    if (!startup_id.empty()) set_property(target, atom("_NET_STARTUP_ID"), atom("UTF8_STRING"), startup_id);
    if (window_manager_supports(atom("_NET_ACTIVE_WINDOW"))) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = target;
      ev.type = atom("_NET_ACTIVE_WINDOW");
      ev.data.data32[0] = 1;  // the request comes from an application
      ev.data.data32[1] = time;
      ev.data.data32[2] = XCB_NONE;
      xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&ev));
    } else {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(conn_, target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, target, time);
    }
    if (!startup_id.empty()) end_launch_feedback(startup_id);
    xcb_flush(conn_);
  }

  void before_first_show(QWidget* window, const std::string& startup_id) override {
    if (startup_id.empty()) return;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      // Qt's own handling of a launch's id, which it would otherwise have read (and removed)
      // from the environment: the launch's feedback ends once the window is shown.
      QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
      auto function = native ? native->nativeResourceFunctionForIntegration("setstartupid") : nullptr;
      // The function's real type; void (*)() is the form that converts to any other.
      using SetStartupId = void (*)(const char*);
      if (function) reinterpret_cast<SetStartupId>(reinterpret_cast<void (*)()>(function))(startup_id.c_str());
      return;
    }
    activate_on_wayland_once_shown(window, startup_id);
  }

 private:
  bool connect() {
    if (conn_) return true;
    xcb_connection_t* c = g_checked ? std::exchange(g_checked, nullptr) : xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      logger().warn("Cannot reach the X display to bring the window forward");
      return false;
    }
    conn_ = c;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // A window of our own, never shown: its property changes give us server times, and it
    // signs our startup notification messages.
    own_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, own_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return true;
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(r);
    return a;
  }

  void set_property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& value) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<uint32_t>(value.size()),
                        value.data());
  }

  std::vector<uint32_t> property32(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
      auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return out;
  }

  // An EWMH window manager that is running now (its check window exists) and names the hint.
  bool window_manager_supports(xcb_atom_t hint) {
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    auto wm = property32(root_, check, XCB_ATOM_WINDOW);
    if (wm.empty() || property32(wm[0], check, XCB_ATOM_WINDOW) != wm) return false;
    for (uint32_t a : property32(root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM))
      if (a == hint) return true;
    return false;
  }

  // The server's time now: the time stamp of the property change that a zero-length append makes.
  xcb_timestamp_t server_time() {
    const xcb_atom_t probe = atom("_PLUMTRAX_TIMESTAMP");
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, own_, probe, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(conn_);
    for (int waited = 0; waited < 2000;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        const bool ours = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                          reinterpret_cast<xcb_property_notify_event_t*>(ev)->window == own_ &&
                          reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == probe;
        const xcb_timestamp_t t = ours ? reinterpret_cast<xcb_property_notify_event_t*>(ev)->time : 0;
        free(ev);
        if (ours) return t;
      }
      if (xcb_connection_has_error(conn_)) break;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, 100);
      waited += 100;
    }
    return XCB_CURRENT_TIME;
  }

  // The launch's busy cursor or taskbar entry ends: "remove: ID=..." in 20-byte pieces.
  void end_launch_feedback(const std::string& id) {
    std::string text = "remove: ID=\"";
    for (char c : id) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += "\"";
    text.push_back('\0');
    const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom("_NET_STARTUP_INFO");
    for (std::size_t at = 0; at < text.size(); at += 20) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 8;
      ev.window = own_;
      ev.type = at == 0 ? begin : more;
      std::memcpy(ev.data.data8, text.data() + at, std::min<std::size_t>(20, text.size() - at));
      xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&ev));
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t own_ = 0;
};

}  // namespace

std::unique_ptr<WindowActivator> make_window_activator() { return std::make_unique<X11Activator>(); }

}  // namespace pt::fw
