// Desktop notifications over org.freedesktop.Notifications and the credential store.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QObject>
#include <QString>

#include "core/command.hpp"

namespace pt::fw {

// The body as a notification server reads it: escaped where the server reads markup in it
// (the "body-markup" capability), as it is elsewhere. The title is always plain text.
QString notification_body(const QString& body, bool markup);

// The application's icon as a notification carries it: the installed icon theme's file (by
// name and path), else the pixels themselves.
struct NotificationIcon {
  QString theme_name;  // set when the icon theme has the icon under this name
  QString file;        // the icon's file, when there is one
  QImage image;        // the pixels, for a server that can find neither
};

// The installed icon of this name in the hicolor theme, looked for where icon themes are
// installed ($XDG_DATA_HOME, then $XDG_DATA_DIRS) and under the installation prefix
// beside the executable; the largest size up to 256 pixels. Empty when there is none. Reads the
// file system: not for the UI thread.
std::string find_theme_icon(const std::string& name, const std::string& executable_dir);

class Notifier {
 public:
  explicit Notifier(std::string app_name) : app_name_(std::move(app_name)) {}
  void set_icon(NotificationIcon icon) { icon_ = std::move(icon); }
  // Shows a notification through the session bus; `done` runs on the UI thread.
  void notify(const std::string& title, const std::string& body, std::function<void(Outcome)> done);
  // Whether a notification server runs on the session bus or is started by it on demand;
  // `answer` runs on the UI thread.
  void server_available(std::function<void(bool)> answer);

 private:
  std::string app_name_;
  NotificationIcon icon_;
};

// The page's two session tokens in the system credential store. A keyring that is missing or
// locked answers with an error within `timeout` rather than leaving the page waiting.
//
// Requests run one at a time, in the order they came, so a removal never overtakes a write.
// A job that outlives its time-out leaves the store "not answering": what waits behind it and
// what comes later is answered with the same error at once, so that nothing waits twice on a
// hung store; removals still run after it, should the store come back.
class CredentialStore {
 public:
  CredentialStore(std::string service, std::chrono::milliseconds timeout, QObject* context)
      : service_(std::move(service)), timeout_(timeout), context_(context) {}
  ~CredentialStore();
  static bool allowed_key(const std::string& key);
  void get(const std::string& key, std::function<void(Outcome)> done);
  void set(const std::string& key, const std::string& value, std::function<void(Outcome)> done);
  void remove(const std::string& key, std::function<void(Outcome)> done);

  struct Request;

 private:
  void submit(std::shared_ptr<Request> request);
  void run_next();
  void answer_waiting(const Outcome& outcome);

  std::string service_;
  std::chrono::milliseconds timeout_;
  QObject* context_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool busy_ = false;
  bool not_answering_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pt::fw
