// Wayland: a window brought forward with a launch's activation token (xdg-activation-v1), asked
// on Qt's own connection to the compositor. Qt 6.4 takes such a token only from the process's
// environment, which nothing may change once other threads read it.
#pragma once

#include <string>

class QWidget;
class QWindow;

namespace pt::fw {

// False when this is not Wayland, the window has no surface yet, the compositor does not
// speak the protocol, or there is no token.
bool activate_on_wayland(QWindow* window, const std::string& token);

// For a window about to be shown the first time: the same, once it is on screen.
void activate_on_wayland_once_shown(QWidget* window, const std::string& token);

}  // namespace pt::fw
