#include "framework/platform/activation_wayland.hpp"

#include <wayland-client.h>

#include <cstring>
#include <functional>
#include <utility>

#include <qpa/qplatformnativeinterface.h>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "xdg-activation-v1-client-protocol.h"

namespace pt::fw {
namespace {

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
    *static_cast<xdg_activation_v1**>(data) =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The compositor's activation interface, looked up once (none when it has none).
xdg_activation_v1* activation(wl_display* display) {
  static xdg_activation_v1* bound = nullptr;
  static bool looked = false;
  if (looked) return bound;
  looked = true;
  // On a queue of our own, so that none of Qt's events is dispatched from here.
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  wl_proxy_wrapper_destroy(wrapped);
  wl_registry_add_listener(registry, &kRegistryListener, &bound);
  wl_display_roundtrip_queue(display, queue);
  wl_registry_destroy(registry);
  // The interface sends no events; it leaves our queue before the queue goes.
  if (bound) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(bound), nullptr);
  wl_event_queue_destroy(queue);
  return bound;
}

// Calls `then` once, on the event loop's turn after the window's first exposure: a widget
// window commits its first frame while the exposure is handled, and an activation asked for
// after that finds the window on screen.
class FirstExposure : public QObject {
 public:
  FirstExposure(QWindow* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, watched, std::move(then_));
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> then_;
};

}  // namespace

bool activate_on_wayland(QWindow* window, const std::string& token) {
  if (token.empty() || !window || QGuiApplication::platformName() != QLatin1String("wayland")) return false;
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (!native) return false;
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
  if (!display || !surface) return false;
  xdg_activation_v1* a = activation(display);
  if (!a) return false;
  xdg_activation_v1_activate(a, token.c_str(), surface);
  wl_display_flush(display);
  return true;
}

void activate_on_wayland_once_shown(QWidget* window, const std::string& token) {
  if (token.empty() || QGuiApplication::platformName() != QLatin1String("wayland")) return;
  window->winId();  // its native window, whose exposure is watched
  QWindow* handle = window->windowHandle();
  if (!handle) return;
  handle->installEventFilter(new FirstExposure(handle, [w = QPointer<QWidget>(window), token] {
    if (w) activate_on_wayland(w->windowHandle(), token);
  }));
}

}  // namespace pt::fw
