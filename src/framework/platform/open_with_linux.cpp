#include <QProcess>
#include <QString>
#include <QStringList>

#include "framework/platform/platform.hpp"

namespace pt::fw {

bool open_with_default_app(const std::string& target, std::string& error) {
  if (target.empty() || target[0] == '-') {
    error = "refusing to open a target that reads as an option";
    return false;
  }
  // Started directly, so nothing in the target is interpreted by a shell.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(target)})) {
    error = "could not start xdg-open";
    return false;
  }
  return true;
}

}  // namespace pt::fw
