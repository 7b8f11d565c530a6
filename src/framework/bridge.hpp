// The page's side of the command bridge, published on the web channel as "ptBridge".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QJsonArray>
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
// Events handed to the page that must not be lost while it does not listen for them yet (what a
// later launch forwards, the start-up's files): kept in the order they came, and handed to the
// first listener of their name, once. At most `limit` are kept; beyond that the oldest goes.
class HeldEvents {
 public:
  explicit HeldEvents(std::size_t limit = 256) : limit_(limit) {}
  // False when the oldest held event had to make room.
  bool hold(std::string name, std::string payload_json);
  // The payloads held for `name`, oldest first; they are held no longer.
  std::vector<std::string> take(const std::string& name);
  bool holds(const std::string& name) const;
  std::size_t size() const { return held_.size(); }

 private:
  std::size_t limit_;
  std::deque<std::pair<std::string, std::string>> held_;
};

// A long answer's text cut into parts of at most `part_bytes` bytes, never inside a UTF-8
// character; a short one is its only part.
std::vector<std::string> answer_parts(const std::string& text, std::size_t part_bytes);
// Each message the page takes in is handled in one task of its thread, its reading included:
// a long answer (say ten thousand files) comes in parts of this size, each a message of its own.
inline constexpr std::size_t kAnswerPartBytes = 256 * 1024;

using ProgramCommands = std::function<void(std::string_view name, const Json& args, Respond)>;
using FacilityCommands = std::function<void(const std::string& name, const Json& args, Respond)>;

class Bridge : public QObject {
  Q_OBJECT
  // The page calls by writing [id, command, arguments] here: the web channel answers a method
  // call with a message of its own, a property write with none, so a call costs one message
  // each way (the answer comes as `answered`, a long one after its first parts as `answer_part`).
  Q_PROPERTY(QJsonArray call READ no_call WRITE call)
 public:
  Bridge(QWebEnginePage* page, const AppManifest& manifest, ProgramCommands commands, FacilityCommands facilities,
         QObject* parent);
  // Delivers an event to every listener of the page; UI thread only.
  void emit_event(const std::string& name, const std::string& payload_json);
  // The same for an event that must not be lost: with no listener for it yet, it is held for
  // the first one (HeldEvents). UI thread only.
  void deliver_event(const std::string& name, const std::string& payload_json);
  // True while the page shows the app's own origin.
  bool own_page() const;

 public Q_SLOTS:
  // A new document has connected: its listeners start afresh, answers to the old one are dropped.
  void hello();

 public:
  void invoke(int id, const QString& command, const QString& args);
  void call(const QJsonArray& request);
  QJsonArray no_call() const { return {}; }

 Q_SIGNALS:
  void answered(int id, bool ok, const QString& text);
  // A part of the answer to `id`, more to come: the page puts it before what follows.
  void answer_part(int id, const QString& part);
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
  bool has_listener(const std::string& name) const;

  QWebEnginePage* page_;
  const AppManifest& manifest_;
  ProgramCommands commands_;
  FacilityCommands facilities_;

  std::vector<Listener> listeners_;
  HeldEvents held_;
  std::uint64_t next_event_id_ = 1;
  std::uint64_t generation_ = 0;
};

}  // namespace pt::fw
