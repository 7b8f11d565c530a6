// Desktop notifications over org.freedesktop.Notifications and the credential store.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <QObject>
#include <QString>

#include "core/command.hpp"

namespace pt::fw {

// The body as a notification server reads it: escaped where the server reads markup in it
// (the "body-markup" capability), as it is elsewhere. The title is always plain text.
QString notification_body(const QString& body, bool markup);

class Notifier {
 public:
  explicit Notifier(std::string app_name) : app_name_(std::move(app_name)) {}
  // Shows a notification through the session bus; `done` runs on the UI thread.
  void notify(const std::string& title, const std::string& body, std::function<void(Outcome)> done);

 private:
  std::string app_name_;
};

// The page's two session tokens in the system credential store. A keyring that is missing or
// locked answers with an error within `timeout` rather than leaving the page waiting.
class CredentialStore {
 public:
  CredentialStore(std::string service, std::chrono::milliseconds timeout, QObject* context)
      : service_(std::move(service)), timeout_(timeout), context_(context) {}
  static bool allowed_key(const std::string& key);
  void get(const std::string& key, std::function<void(Outcome)> done);
  void set(const std::string& key, const std::string& value, std::function<void(Outcome)> done);
  void remove(const std::string& key, std::function<void(Outcome)> done);

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
  QObject* context_;
};

}  // namespace pt::fw
