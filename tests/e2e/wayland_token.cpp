// A Wayland client for the end-to-end tests: asks the compositor for an activation token, as a
// launcher does before it starts a program, and prints it on standard output.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace {

// Both globals are filled in by the listener callbacks during dispatch.
xdg_activation_v1* g_activation = nullptr;
std::string g_token;

// Binds version 1 of the activation interface when the compositor advertises it; other globals are
// ignored.
void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
    g_activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

// Storing a non-empty token is what ends the dispatch loop in main.
void on_done(void*, xdg_activation_token_v1*, const char* token) { g_token = token; }
const xdg_activation_token_v1_listener kToken{on_done};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  // One roundtrip makes sure every global the compositor announces has reached on_global before
  // the check below.
  wl_display_roundtrip(display);
  if (!g_activation) {
    std::fprintf(stderr, "the compositor does not offer xdg_activation_v1\n");
    return 1;
  }
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(g_activation);
  xdg_activation_token_v1_add_listener(token, &kToken, nullptr);
  // The app id must be set before commit, since commit sends the token request.
  xdg_activation_token_v1_set_app_id(token, "plumtrax-desktop");
  xdg_activation_token_v1_commit(token);
  // Dispatches until the done event stores a token or the connection fails with -1.
  while (g_token.empty() && wl_display_dispatch(display) != -1) {}
  if (g_token.empty()) {
    std::fprintf(stderr, "the compositor gave no token\n");
    return 1;
  }
  std::printf("%s\n", g_token.c_str());
  wl_display_disconnect(display);
  return 0;
}
