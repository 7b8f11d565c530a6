// X11: a passive key grab on the root window, for every combination of the lock modifiers
// (Caps Lock, Num Lock) so the shortcut works whatever their state. Detectable auto-repeat
// turns a held key into one press and one release.
#include <charconv>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>
#include <QObject>
#include <QSocketNotifier>
// xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "core/utf8.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

// A passive grab matches the modifier state exactly, so each of these four lock states gets its
// own grab. Ctrl+Alt+k, for example, is grabbed with Control|Mod1, with Lock added, with Mod2
// added, and with both added.
constexpr uint16_t kLockCombos[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Latin letter and digit keysyms equal their ASCII codes. "K" maps to 'k', but a lone lower-case
// letter gives 0. "F1" to "F24" map from the F1 keysym 0xffbe upward, so "F5" gives 0xffc2. 0
// means no keysym.
uint32_t keysym_for(const std::string& key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(lower_ascii(key)[0]);  // letters' keysyms are lower-case
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c);
  }
  if (key == "Space") return 0x20;
  if (key.size() >= 2 && key[0] == 'F') {
    int n = 0;
    const char* end = key.data() + key.size();
    // The number must fill the rest of the name, so "F5x", "F0" and "F25" all give 0.
    auto [at, failed] = std::from_chars(key.data() + 1, end, n);
    if (failed == std::errc() && at == end && n >= 1 && n <= 24) return 0xffbe + static_cast<uint32_t>(n - 1);
  }
  return 0;
}

class X11Shortcut : public GlobalShortcut {
 public:
  explicit X11Shortcut(QObject* parent) : parent_(parent) {}
  // The notifier watches the connection's descriptor, so it goes before the connection closes.
  ~X11Shortcut() override {
    delete notifier_;
    if (conn_) xcb_disconnect(conn_);
  }

  void register_shortcut(const Accelerator& acc, std::function<void(ShortcutState)> handler,
                         std::function<void(const ShortcutBinding&)> changed) override {
    ShortcutBinding b;
    b.keys = accelerator_label(acc);
    if (grab(acc, std::move(handler), b.error))
      b.state = ShortcutBinding::State::Registered;
    else
      b.state = ShortcutBinding::State::Unavailable;
    changed(b);
  }

 private:
  bool grab(const Accelerator& acc, std::function<void(ShortcutState)> handler, std::string& error) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      error = "global shortcuts need an X11 display (DISPLAY is not set)";
      return false;
    }
    // xcb_connect returns a connection object even on failure; it is kept in conn_ so the
    // destructor disconnects it.
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) {
      error = std::string("cannot connect to the X display ") + display;
      return false;
    }
    // Without the extension a held key repeats as release/press pairs; the pressed flag
    // below still reports each press once.
    if (auto* r = xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr)) {
      free(r);
      auto cookie =
          xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                   XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
      free(xcb_xkb_per_client_flags_reply(conn_, cookie, nullptr));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    // The grab is made on the first screen's root window.
    root_ = xcb_setup_roots_iterator(setup).data->root;
    keycode_ = keycode_for(setup, keysym_for(acc.key));
    if (!keycode_) {
      error = "the key " + acc.key + " is not on this keyboard";
      return false;
    }
    // Alt is taken as Mod1 and Super as Mod4.
    mods_ = 0;
    if (acc.modifiers & kModShift) mods_ |= XCB_MOD_MASK_SHIFT;
    if (acc.modifiers & kModControl) mods_ |= XCB_MOD_MASK_CONTROL;
    if (acc.modifiers & kModAlt) mods_ |= XCB_MOD_MASK_1;
    if (acc.modifiers & kModSuper) mods_ |= XCB_MOD_MASK_4;

    // A grab another client already holds comes back as an error. If any of the four fails, all
    // are undone so no partial grab remains.
    bool refused = false;
    for (uint16_t lock : kLockCombos) {
      auto cookie =
          xcb_grab_key_checked(conn_, 1, root_, mods_ | lock, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        refused = true;
        free(e);
      }
    }
    if (refused) {
      for (uint16_t lock : kLockCombos) xcb_ungrab_key(conn_, keycode_, root_, mods_ | lock);
      xcb_flush(conn_);
      error = "the key combination is already taken by another application";
      return false;
    }
    xcb_flush(conn_);
    handler_ = std::move(handler);
    // drain() runs once right away, because request_check may already have queued events that will
    // never make the descriptor readable.
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, parent_);
    QObject::connect(notifier_, &QSocketNotifier::activated, parent_, [this] { drain(); });
    drain();
    return true;
  }

  // Fetches the whole keyboard map and searches only the first two keysyms of each keycode (the
  // unshifted and shifted levels). The lowest matching keycode wins. X keycodes lie in 8–255, so
  // count fits in a byte.
  xcb_keycode_t keycode_for(const xcb_setup_t* setup, uint32_t keysym) {
    if (!keysym) return 0;
    xcb_keycode_t first = setup->min_keycode;
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first, count), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int k = 0; k < count && !found; ++k)
      for (int j = 0; j < per && j < 2; ++j)
        if (syms[k * per + j] == keysym) {
          found = static_cast<xcb_keycode_t>(first + k);
          break;
        }
    free(reply);
    return found;
  }

  void drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // The high bit marks an event sent by another client; it is masked off so such events count
      // as well.
      uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        // Only the keycode is compared; the grab already limits presses to the chosen modifiers.
        if (k->detail == keycode_ && !pressed_) {
          pressed_ = true;
          handler_(ShortcutState::Pressed);
        }
      } else if (type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
        if (k->detail == keycode_ && pressed_) {
          pressed_ = false;
          handler_(ShortcutState::Released);
        }
      }
      free(ev);
    }
  }

  QObject* parent_;
  xcb_connection_t* conn_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t keycode_ = 0;
  uint16_t mods_ = 0;
  bool pressed_ = false;
  std::function<void(ShortcutState)> handler_;
};

}  // namespace

std::unique_ptr<GlobalShortcut> make_x11_global_shortcut(QObject* parent) {
  return std::make_unique<X11Shortcut>(parent);
}

}  // namespace pt::fw
