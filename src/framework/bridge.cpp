/*
 * Handles the page's half of the command bridge and the events sent to the page. A write of [id,
 * command, args] to the call property goes to call, which checks its shape. invoke then refuses
 * pages outside the app origin and sends names without a colon to the program's commands. Names
 * with a colon pass the manifest first, then go to listen, unlisten or the facilities. Every
 * answer goes through responder, which moves to the UI thread, drops answers meant for a document
 * that hello has since replaced, and splits long text. Events reach current listeners through
 * emit_event; deliver_event holds those that have no listener yet until listen releases them.
 */
#include "framework/bridge.hpp"

#include <algorithm>

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

#include "core/logging.hpp"
#include "framework/assets.hpp"
#include "manifest/app_manifest.hpp"

namespace pt::fw {

// When full, the oldest event of any name is dropped to make room: with the default limit of 256,
// the 257th hold pops the front and returns false.
bool HeldEvents::hold(std::string name, std::string payload_json) {
  bool room = held_.size() < limit_;
  if (!room) held_.pop_front();
  held_.emplace_back(std::move(name), std::move(payload_json));
  return room;
}

bool HeldEvents::holds(const std::string& name) const {
  return std::any_of(held_.begin(), held_.end(), [&](const auto& e) { return e.first == name; });
}

// Removes every entry with this name and keeps the others in their order; a name that was never
// held gives an empty vector.
std::vector<std::string> HeldEvents::take(const std::string& name) {
  std::vector<std::string> out;
  std::erase_if(held_, [&](auto& e) {
    if (e.first != name) return false;
    out.push_back(std::move(e.second));
    return true;
  });
  return out;
}

// Trace with part_bytes 4 on "abc\xC3\xA9" (5 bytes): the cut at 4 lands on the continuation byte,
// so it backs up to 3, giving "abc" and then the two-byte character as its own part.
std::vector<std::string> answer_parts(const std::string& text, std::size_t part_bytes) {
  // A UTF-8 character has at most four bytes, so backing up at most three still leaves a non-empty
  // part; the end > from + 1 guard also keeps the loop moving on malformed text.
  part_bytes = std::max<std::size_t>(part_bytes, 4);  // room for any character
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (text.size() - from > part_bytes) {
    std::size_t end = from + part_bytes;
    // back to the start of the character the cut falls in (at most three continuation bytes)
    for (int i = 0; i < 3 && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
    parts.push_back(text.substr(from, end - from));
    from = end;
  }
  // The remainder is pushed even when it is empty, so the result always has at least one part and
  // responder can use parts.back().
  parts.push_back(text.substr(from));
  return parts;
}

Bridge::Bridge(QWebEnginePage* page, const AppManifest& manifest, ProgramCommands commands, FacilityCommands facilities,
               QObject* parent)
    : QObject(parent),
      page_(page),
      manifest_(manifest),
      commands_(std::move(commands)),
      facilities_(std::move(facilities)) {}

bool Bridge::own_page() const {
  QUrl url = page_->url();
  // Both scheme and host are compared, so after a navigation elsewhere, commands are refused and
  // events are held instead of shown.
  return url.scheme() == kAppScheme && url.host() == kAppHost;
}

// Held events stay for the next document: none of them has reached a listener yet.
void Bridge::hello() {
  // Bumping the generation makes every pending responder and queued listen replay made for the old
  // document return without effect.
  ++generation_;
  listeners_.clear();
}

Respond Bridge::responder(int id) {
  QPointer<Bridge> self(this);
  // The captured generation ties this answer to the document that made the call.
  std::uint64_t generation = generation_;
  return [self, generation, id](Outcome outcome) {
    // Answers may come from any thread; they are handed to the UI thread.
    QMetaObject::invokeMethod(
        self.data(),
        [self, generation, id, outcome = std::move(outcome)] {
          // Returns when the bridge has been destroyed or a new document has said hello since the
          // call.
          if (!self || self->generation_ != generation) return;
          auto parts = answer_parts(outcome.text, kAnswerPartBytes);
          // Every part except the last goes out as answer_part, in order. The last carries the ok
          // flag in answered; for example, 600 KiB of text becomes two 256 KiB parts and then an
          // answered with 88 KiB.
          for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            Q_EMIT self->answer_part(id, QString::fromStdString(parts[i]));
          Q_EMIT self->answered(id, outcome.ok, QString::fromStdString(parts.back()));
        },
        Qt::QueuedConnection);
  };
}

void Bridge::call(const QJsonArray& request) {
  // What no page of ours sends is dropped: there is no id to answer.
  if (request.size() != 3 || !request[0].isDouble() || !request[1].isString() || !request[2].isString()) return;
  invoke(request[0].toInt(), request[1].toString(), request[2].toString());
}

void Bridge::invoke(int id, const QString& command, const QString& args) {
  Respond respond = responder(id);
  const std::string name = command.toStdString();
  // A page outside the app origin and a command the manifest refuses both get this same text.
  const std::string refused = "Command " + name + " not allowed by ACL";
  if (!own_page()) {
    respond(Outcome::error(refused));
    return;
  }
  Json arguments = parse_call_arguments(args.toStdString());
  // Names without a colon go to the program's handler unchecked here; that handler must answer
  // unknown names itself.
  if (name.find(':') == std::string::npos) {
    commands_(name, arguments, std::move(respond));
    return;
  }
  if (!manifest_.allows(name, "main", true)) {
    respond(Outcome::error(refused));
    return;
  }
  // Listening and unlistening are answered on the spot, from the bridge's own list.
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
  // Ids keep growing across documents, because hello does not reset the counter; the first
  // listener gets 1.
  std::uint64_t id = next_event_id_++;
  listeners_.push_back({id, handler, event});
  // What waited for this listener follows the answer to its registration.
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, generation = generation_, event] {
        // Held events stay held unless, when this runs, the bridge still exists, the document is
        // unchanged, the page is still the app's own and a listener for the name remains.
        if (!self || self->generation_ != generation || !self->own_page() || !self->has_listener(event)) return;
        // take removes the payloads, so each held event is delivered once, to every listener of
        // that name present at this moment.
        for (const auto& payload : self->held_.take(event)) self->emit_event(event, payload);
      },
      Qt::QueuedConnection);
  return Outcome::value_json(std::to_string(id));
}

Outcome Bridge::unlisten(const Json& args) {
  Args a(args, "unlisten");
  std::string event;
  std::uint64_t id = 0;
  if (!a.required("event", event) || !a.required("eventId", id)) return a.failure();
  // Only a listener matching both id and name is removed; an unknown pair is not an error and
  // still answers null.
  std::erase_if(listeners_, [&](const Listener& l) { return l.event_id == id && l.event == event; });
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
  // Loops over a copy, so a change to listeners_ during an emission leaves this loop intact.
  for (const auto& l : std::vector<Listener>(listeners_)) {
    if (l.event != name) continue;
    Q_EMIT callback(static_cast<int>(l.handler), QString::fromStdString(event_message(name, l.event_id, payload_json)));
  }
}

bool Bridge::has_listener(const std::string& name) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.event == name; });
}

void Bridge::deliver_event(const std::string& name, const std::string& payload_json) {
  // Behind any held for the same name, so that they all arrive in order.
  if (own_page() && has_listener(name) && !held_.holds(name)) return emit_event(name, payload_json);
  if (!held_.hold(name, payload_json))
    logger().warn("The page has not listened for {} events held; the oldest was dropped", held_.size());
}

}  // namespace pt::fw
