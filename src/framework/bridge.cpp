#include "framework/bridge.hpp"

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

#include "framework/assets.hpp"
#include "manifest/app_manifest.hpp"

namespace pt::fw {

Bridge::Bridge(QWebEnginePage* page, const AppManifest& manifest, ProgramCommands commands,
               FacilityCommands facilities, QObject* parent)
    : QObject(parent), page_(page), manifest_(manifest), commands_(std::move(commands)),
      facilities_(std::move(facilities)) {}

bool Bridge::own_page() const {
  QUrl url = page_->url();
  return url.scheme() == kAppScheme && url.host() == kAppHost;
}

void Bridge::hello() {
  ++generation_;
  listeners_.clear();
  publish_listened();
}

void Bridge::publish_listened() {
  std::set<std::string> names;
  for (const auto& l : listeners_) names.insert(l.event);
  std::lock_guard lock(listened_mutex_);
  listened_ = std::move(names);
}

bool Bridge::is_listening(const std::string& name) const {
  std::lock_guard lock(listened_mutex_);
  return listened_.count(name) > 0;
}

Respond Bridge::responder(int id) {
  QPointer<Bridge> self(this);
  std::uint64_t generation = generation_;
  return [self, generation, id](Outcome outcome) {
    // Answers may come from any thread; they are handed to the UI thread.
    QMetaObject::invokeMethod(
        self.data(),
        [self, generation, id, outcome = std::move(outcome)] {
          if (self && self->generation_ == generation)
            Q_EMIT self->answered(id, outcome.ok, QString::fromStdString(outcome.text));
        },
        Qt::QueuedConnection);
  };
}

void Bridge::invoke(int id, const QString& command, const QString& args) {
  Respond respond = responder(id);
  const std::string name = command.toStdString();
  const std::string refused = "Command " + name + " not allowed by ACL";
  if (!own_page()) {
    respond(Outcome::error(refused));
    return;
  }
  Json arguments = parse_call_arguments(args.toStdString());
  if (name.find(':') == std::string::npos) {
    commands_(name, arguments, std::move(respond));
    return;
  }
  if (!manifest_.allows(name, "main", true)) {
    respond(Outcome::error(refused));
    return;
  }
  if (name == "event:listen") {
    respond(listen(arguments));
  } else if (name == "event:unlisten") {
    respond(unlisten(arguments));
  } else {
    facilities_(name, arguments, std::move(respond));
  }
}

Outcome Bridge::listen(const Json& args) {
  Args a(args, "listen");
  std::string event;
  std::uint32_t handler = 0;
  if (!a.required("event", event) || !a.required("handler", handler)) return a.failure();
  std::uint64_t id = next_event_id_++;
  listeners_.push_back({id, handler, event});
  publish_listened();
  return Outcome::value_json(std::to_string(id));
}

Outcome Bridge::unlisten(const Json& args) {
  Args a(args, "unlisten");
  std::string event;
  std::uint64_t id = 0;
  if (!a.required("event", event) || !a.required("eventId", id)) return a.failure();
  std::erase_if(listeners_, [&](const Listener& l) { return l.event_id == id && l.event == event; });
  publish_listened();
  return Outcome::null();
}

std::string event_message(const std::string& name, std::uint64_t event_id, const std::string& payload_json) {
  // The payload goes on as written: a reparse would reorder a record's keys.
  const bool valid = parse_json_value(payload_json).has_value();
  return R"({"event":)" + json_quote(name) + R"(,"id":)" + std::to_string(event_id) + R"(,"payload":)" +
         (valid ? payload_json : std::string("null")) + "}";
}

void Bridge::emit_event(const std::string& name, const std::string& payload_json) {
  if (!own_page()) return;
  for (const auto& l : std::vector<Listener>(listeners_)) {
    if (l.event != name) continue;
    Q_EMIT callback(static_cast<int>(l.handler), QString::fromStdString(event_message(name, l.event_id, payload_json)));
  }
}

}  // namespace pt::fw
