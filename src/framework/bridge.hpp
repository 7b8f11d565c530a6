// The page's side of the command bridge, published on the web channel as "ptBridge".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "core/command.hpp"

class QWebEnginePage;

namespace pt {
struct AppManifest;
}

namespace pt::fw {

using Respond = std::function<void(Outcome)>;

// The text of one event delivery: {"event","id","payload"}, the payload exactly as given, or
// null when it is not valid JSON.
std::string event_message(const std::string& name, std::uint64_t event_id, const std::string& payload_json);
using ProgramCommands = std::function<void(std::string_view name, const Json& args, Respond)>;
using FacilityCommands = std::function<void(const std::string& name, const Json& args, Respond)>;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QWebEnginePage* page, const AppManifest& manifest, ProgramCommands commands, FacilityCommands facilities,
         QObject* parent);
  // Delivers an event to every listener of the page; UI thread only.
  void emit_event(const std::string& name, const std::string& payload_json);
  // True while the page shows the app's own origin.
  bool own_page() const;
  // Whether the current document listens for `name`; any thread.
  bool is_listening(const std::string& name) const;

 public Q_SLOTS:
  // A new document has connected: its listeners start afresh, answers to the old one are dropped.
  void hello();
  void invoke(int id, const QString& command, const QString& args);

 Q_SIGNALS:
  void answered(int id, bool ok, const QString& text);
  void callback(int handler, const QString& message);

 private:
  struct Listener {
    std::uint64_t event_id;
    std::uint32_t handler;
    std::string event;
  };
  Respond responder(int id);
  Outcome listen(const Json& args);
  Outcome unlisten(const Json& args);

  QWebEnginePage* page_;
  const AppManifest& manifest_;
  ProgramCommands commands_;
  FacilityCommands facilities_;
  void publish_listened();

  std::vector<Listener> listeners_;
  mutable std::mutex listened_mutex_;
  std::set<std::string> listened_;  // the events of listeners_, readable from other threads
  std::uint64_t next_event_id_ = 1;
  std::uint64_t generation_ = 0;
};

}  // namespace pt::fw
