// X11: whether an XEmbed tray (the system tray selection's owner) is there, and word when one
// appears: a new tray announces itself with a MANAGER message to the root window.
#include <cstdlib>
#include <string>

#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QObject>
#include <QSocketNotifier>

#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

// Returns XCB_ATOM_NONE when the server gives no reply; xcb allocates the reply with malloc, so it
// is freed here.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(r);
  return a;
}

class X11TrayWatch : public TrayWatch {
 public:
  X11TrayWatch(QObject* parent, std::function<void()> appeared) : appeared_(std::move(appeared)) {
    // On any other platform conn_ stays null, so present() answers false and no notifier is made.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Steps the roots iterator to the screen number that xcb_connect chose; with screen 0 the
    // first root is used.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // The tray selection is per screen, for example _NET_SYSTEM_TRAY_S0 for screen 0.
    selection_ = intern(conn_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    manager_ = intern(conn_, "MANAGER");
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // StructureNotify on the root is the mask a tray uses to send its MANAGER message there, so
    // selecting it lets those messages reach this connection.
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, parent);
    QObject::connect(notifier_, &QSocketNotifier::activated, parent, [this] { drain(); });
  }
  ~X11TrayWatch() override {
    // The notifier goes before the connection whose descriptor it watches.
    delete notifier_;
    if (conn_) xcb_disconnect(conn_);
  }

  bool present() override {
    if (!conn_ || xcb_connection_has_error(conn_)) return false;
    auto* r = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection_), nullptr);
    bool owned = r && r->owner != XCB_NONE;
    free(r);
    return owned;
  }

 private:
  void drain() {
    bool appeared = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // Masking with 0x7f clears the bit set on events delivered through SendEvent, as MANAGER
      // messages are.
      if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
        // MANAGER carries the newly owned selection in its second 32-bit word; the callback runs
        // at most once per drain, however many arrive.
        if (m->type == manager_ && m->data.data32[1] == selection_) appeared = true;
      }
      free(ev);
    }
    if (appeared) appeared_();
  }

  std::function<void()> appeared_;
  xcb_connection_t* conn_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<TrayWatch> watch_xembed_tray(QObject* parent, std::function<void()> appeared) {
  return std::make_unique<X11TrayWatch>(parent, std::move(appeared));
}

}  // namespace pt::fw
