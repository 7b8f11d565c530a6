// Routes the page's end-to-end tests use: a sign-in that checks the proof key, agents,
// inbox, feeds and connected apps with state, and a small control surface under /__fake/
// through which a test reads what the service saw and scripts refusals.
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_service.hpp"

namespace pt::test {

namespace {

using nlohmann::json;

// Encodes each group of three bytes as four characters of the URL-safe alphabet with no '='
// padding. A last group of one byte gives two characters and a last group of two bytes gives
// three. For example, a 32-byte digest is ten full groups (40 characters) plus a two-byte rest (3
// characters), so 43 characters.
std::string base64url(const unsigned char* data, std::size_t len) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < len; i += 3) {
    // Packs up to three bytes into the low 24 bits of v. Bytes past the end are left as zero bits,
    // so the loop never reads beyond len.
    unsigned v = data[i] << 16;
    if (i + 1 < len) v |= data[i + 1] << 8;
    if (i + 2 < len) v |= data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    // The third and fourth characters are written only when their source bytes exist, which is
    // what drops the padding.
    if (i + 1 < len) out += abc[(v >> 6) & 63];
    if (i + 2 < len) out += abc[v & 63];
  }
  return out;
}

// Hashes the text with SHA-256 and base64url-encodes the digest. This is the form in which the
// start request's code_challenge is stored, so the exchange can compare a verifier against it
// directly.
std::string sha256_base64url(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, which is 32 bytes for SHA-256; only those bytes are encoded.
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return base64url(digest, n);
}

// Gives UTC time as an ISO-8601 "Z" string, shifted back by seconds_ago. For example, iso_now(300)
// is five minutes before now, which dates the seeded inbox item.
std::string iso_now(int seconds_ago = 0) {
  std::time_t t = std::time(nullptr) - seconds_ago;
  std::tm tm{};
  gmtime_r(&t, &tm);  // the service answers on several threads
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Parses without exceptions and turns a body that fails to parse (including an empty one) into an
// empty object. Handlers can then call body.value(key, default) and get the defaults instead of an
// error.
json parse_or_empty(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

// Serialises the JSON body into the reply's text alongside the status.
ScriptedReply reply(int status, const json& body) { return ScriptedReply{status, body.dump()}; }

// Returns the text after a case-sensitive "Bearer " prefix, or an empty string when the header has
// no such prefix. rfind(..., 0) == 0 is a prefix test.
std::string bearer_of(const RecordedRequest& r) {
  std::string h = r.header("authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

// State shared by every frontend handler through one shared_ptr. Each handler that touches it
// holds the mutex for the whole read or change.
struct World {
  std::mutex mutex;
  // Counts start calls; it numbers the challenge ids and is reported by GET /__fake/auth.
  int starts = 0;
  // One counter for both the exchange and the refresh routes. For example, a sign-in yields
  // pt-e2e-access-1 and the next refresh yields pt-e2e-access-2.
  int issued = 0;
  struct Challenge {
    std::string code_challenge;
    std::string state;
  };
  // Challenges keyed by challenge id. An entry stays until an exchange verifies it.
  std::map<std::string, Challenge> challenges;
  // Holds one record per exchange of a known challenge, failed ones included, in arrival order.
  json exchanges = json::array();  // {challenge_id, verified}
  // Bearer tokens the agent list answers with 401.
  std::set<std::string> revoked;
  std::map<std::string, int> slow_agents_ms;  // by bearer token
  // When set, every refresh answers with this reply and no new token is issued.
  std::optional<ScriptedReply> refresh_script;
  json agents = json::array();
  json items = json::array();
  json toolkits = json::array();
  // Starts at 2 because the seed already holds item-1.
  int next_item = 2;
  std::optional<json> events_script;         // what every inbox-event poll answers, once a test set it
  std::optional<json> notifications_script;  // the same for the notification feed
  // Once set (POST /__fake/feed-markers), every answer of the two feeds ends with an entry new
  // in that answer, after the repeated one: when the page shows it, it has taken the repeat.
  bool feed_markers = false;
  // Counts only the feed polls answered without a script; the count numbers the marker entries.
  int inbox_polls = 0;
  int notification_polls = 0;
};

// Seeds one active agent, one pending inbox item and two toolkits: one connected with a single
// account, one with none.
void seed(World& w) {
  w.agents = json::array({{{"id", "agent-1"},
                           {"display_name", "Research Assistant"},
                           {"agent_nickname", "Ria"},
                           {"status", "active"},
                           {"setup_step", "active"},
                           {"agent_id", "a1"},
                           {"bot_username", "research_bot"},
                           {"role_slugs", {"generalist"}},
                           {"functionality_descriptor", "Finds and summarises sources"}}});
  // The seeded item is dated 300 seconds before seeding.
  w.items = json::array({{{"id", "item-1"},
                          {"status", "pending"},
                          {"created_at", iso_now(300)},
                          {"selected_text", "Summarise the Q3 report"},
                          {"intent", "desktop-quick-task"},
                          {"payload", json::object()},
                          {"tags", {"desktop"}}}});
  w.toolkits = json::array(
      {{{"slug", "gmail"},
        {"name", "Gmail"},
        {"logo", nullptr},
        {"description", "Mail"},
        {"isConnected", true},
        {"connectedAccounts", {{{"id", "ca-1"}, {"displayLabel", "me@example.com"}, {"status", "active"}}}}},
       {{"slug", "slack"},
        {"name", "Slack"},
        {"logo", nullptr},
        {"description", "Chat"},
        {"isConnected", false},
        {"connectedAccounts", json::array()}}});
}

// Turns a recorded request into the JSON that GET /__fake/requests lists. The authorization header
// is copied as sent.
json request_json(const RecordedRequest& r) {
  json out = {{"method", r.method},
              {"target", r.target},
              {"path", r.path},
              {"body", r.body},
              {"authorization", r.header("authorization")}};
  // a streamed upload keeps only its part's name and size
  if (r.multipart) out.update({{"part_filename", r.part_filename}, {"part_size", r.part_size}});
  return out;
}

}  // namespace

// Registers every frontend route on s. The handlers keep the World alive through their copies of
// the shared_ptr. Those that capture s by reference need the service to outlive its handlers.
void install_frontend_routes(FakeService& s) {
  auto w = std::make_shared<World>();
  seed(*w);

  // ---- sign-in: the proof key is checked at the exchange ----
  s.on("POST", "/app/auth/desktop/start", [w, &s](const RecordedRequest& r) {
    // The body is parsed before taking the lock, so the lock covers only the state change.
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    // Ids count from 1: the first start gives "chal-e2e-1".
    std::string id = "chal-e2e-" + std::to_string(++w->starts);
    // The state is echoed back and defaults to "st" when the body gives none.
    std::string state = body.value("state", std::string("st"));
    // A missing code_challenge is stored as empty. A hash always encodes to 43 characters, so such
    // a challenge can never verify.
    w->challenges[id] = {body.value("code_challenge", std::string()), state};
    return reply(200, {{"ok", true},
                       {"challenge_id", id},
                       {"state", state},
                       {"connect_url", s.base_url() + "/connect?challenge_id=" + id},
                       {"expires_at", nullptr}});
  });
  // Checks the proof key. The verifier must hash to the stored challenge, and the code must be
  // "code-" followed by the challenge id.
  s.on("POST", "/app/auth/desktop/exchange", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::string id = body.value("challenge_id", std::string());
    std::lock_guard lock(w->mutex);
    auto it = w->challenges.find(id);
    // An unknown challenge id gets fixed tokens. It is not recorded in exchanges and does not
    // advance issued.
    if (it == w->challenges.end()) {
      // not a challenge of this fake: answer like the plain default
      return reply(200, {{"ok", true},
                         {"access_token", "access-1"},
                         {"refresh_token", "refresh-1"},
                         {"token_type", "bearer"},
                         {"expires_at", nullptr},
                         {"refresh_expires_at", nullptr},
                         {"user", {{"email", "user@example.com"}, {"user_id", "u1"}}}});
    }
    // Both checks must pass. For "chal-e2e-1", the code must be "code-chal-e2e-1" and the
    // verifier's hash must equal the stored code_challenge.
    bool verified = sha256_base64url(body.value("code_verifier", std::string())) == it->second.code_challenge &&
                    body.value("code", std::string()) == "code-" + id;
    // The attempt is recorded before the outcome is decided, so failed exchanges also show in GET
    // /__fake/auth.
    w->exchanges.push_back({{"challenge_id", id}, {"verified", verified}});
    // A failed check keeps the challenge, so a later correct attempt on the same id still
    // succeeds.
    if (!verified) return reply(400, {{"ok", false}, {"error", "Invalid code verifier"}});
    w->challenges.erase(it);  // a code is good once
    // Token numbers come from the counter shared with refresh, so they are unique across both
    // routes.
    int n = ++w->issued;
    return reply(200, {{"ok", true},
                       {"access_token", "pt-e2e-access-" + std::to_string(n)},
                       {"refresh_token", "pt-e2e-refresh-" + std::to_string(n)},
                       {"token_type", "bearer"},
                       {"expires_at", nullptr},
                       {"refresh_expires_at", nullptr},
                       {"user", {{"email", "user@example.com"}, {"user_id", "u1"}}}});
  });
  // Ignores the request body, so any refresh token gets new tokens. This reply carries no user,
  // unlike the exchange.
  s.on("POST", "/app/auth/desktop/refresh", [w](const RecordedRequest&) {
    std::lock_guard lock(w->mutex);
    // A scripted refresh is returned as is on every call and is never consumed. Only POST
    // /__fake/refresh with no status clears it.
    if (w->refresh_script) return *w->refresh_script;
    int n = ++w->issued;
    return reply(200, {{"ok", true},
                       {"access_token", "pt-e2e-access-" + std::to_string(n)},
                       {"refresh_token", "pt-e2e-refresh-" + std::to_string(n)}});
  });

  // ---- agents ----
  s.on("GET", "/desktop/agents", [w](const RecordedRequest& r) {
    std::lock_guard lock(w->mutex);
    // A revoked token gets 401; any other token gets the current agent list.
    ScriptedReply out = w->revoked.count(bearer_of(r)) ? reply(401, {{"ok", false}, {"error", "token expired"}})
                                                       : reply(200, {{"ok", true}, {"agents", w->agents}});
    // A delay set for this token applies to either answer, the 401 included.
    if (auto slow = w->slow_agents_ms.find(bearer_of(r)); slow != w->slow_agents_ms.end())
      out.stall_before_head = std::chrono::milliseconds(slow->second);
    return out;
  });
  // Only ".../{id}/destroy" changes state; any other action under the prefix answers ok and
  // changes nothing.
  s.on_prefix("POST", "/app/team/agents/", [w](const RecordedRequest& r) {
    // rest is the path after the prefix; id is rest up to its first slash, or all of rest when it
    // has none.
    std::string rest = r.path.substr(std::string("/app/team/agents/").size());
    std::string id = rest.substr(0, rest.find('/'));
    std::lock_guard lock(w->mutex);
    // The match must be exact, so "agent-1/destroy/x" is not a destroy.
    if (rest == id + "/destroy") {
      json kept = json::array();
      // Rebuilds the list without the id. An unknown id still answers destroyed: true.
      for (auto& a : w->agents)
        if (a["id"] != id) kept.push_back(a);
      w->agents = kept;
      return reply(200, {{"ok", true}, {"destroyed", true}});
    }
    return reply(200, {{"ok", true}});
  });

  // ---- inbox and feeds ----
  s.on("POST", "/bridge/inbox/list", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::string status = body.value("status", std::string());
    std::lock_guard lock(w->mutex);
    json out = json::array();
    for (auto& i : w->items)
      if (status.empty() || i["status"] == status) out.push_back(i);
    return reply(200, {{"ok", true}, {"items", out}});
  });
  // New ids continue from next_item, so the first created item is "item-2".
  s.on("POST", "/bridge/inbox", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    std::string id = "item-" + std::to_string(w->next_item++);
    w->items.push_back(
        {{"id", id},
         {"status", "pending"},
         {"created_at", iso_now()},
         {"selected_text", body.value("selected_text", json()).is_string() ? body["selected_text"] : json()},
         {"intent", body.value("intent", json())},
         {"payload", body.value("payload", json::object())},
         {"tags", body.value("tags", json::array())}});
    // created_at here is read again and can differ by a second from the value stored above.
    return reply(200, {{"ok", true}, {"id", id}, {"created_at", iso_now()}});
  });
  // Marks every listed id done. Unknown ids are ignored and never cause an error.
  s.on("POST", "/bridge/inbox/ack", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    for (auto& i : w->items)
      for (auto& id : body.value("ids", json::array()))
        if (i["id"] == id) i["status"] = "done";
    return reply(200, {{"ok", true}});
  });
  // The same event on every poll (the page must show it once), or those a test gave.
  s.on("POST", "/bridge/inbox/events", [w](const RecordedRequest&) {
    // A script takes precedence and is answered without advancing inbox_polls.
    std::lock_guard lock(w->mutex);
    if (w->events_script)
      return reply(
          200, {{"ok", true}, {"events", *w->events_script}, {"next_cursor", "cursor-1"}, {"server_time", iso_now()}});
    // Without a script, every poll repeats the same "ev-1" event.
    json events = {{{"event_id", "ev-1"},
                    {"type", "inbox_new"},
                    {"item_id", "item-1"},
                    {"occurred_at", iso_now()},
                    {"title", "New inbox item"},
                    {"message", "Research finished"}}};
    // The count numbers the marker. For example, the third unscripted poll adds "ev-marker-3"
    // after ev-1.
    int poll = ++w->inbox_polls;
    if (w->feed_markers)
      events.push_back({{"event_id", "ev-marker-" + std::to_string(poll)},
                        {"type", "inbox_new"},
                        {"item_id", "item-1"},
                        {"occurred_at", iso_now()},
                        {"title", "New inbox item"},
                        {"message", "Inbox poll " + std::to_string(poll)}});
    // The cursor is always "cursor-1"; any cursor the request sends is not read.
    return reply(200, {{"ok", true}, {"events", events}, {"next_cursor", "cursor-1"}, {"server_time", iso_now()}});
  });
  // Works like the inbox event poll: a script first, otherwise the repeated "nt-1" and, when
  // markers are on, a numbered marker.
  s.on("POST", "/bridge/desktop/notifications/poll", [w](const RecordedRequest&) {
    std::lock_guard lock(w->mutex);
    if (w->notifications_script)
      return reply(200, {{"ok", true},
                         {"notifications", *w->notifications_script},
                         {"next_cursor", "ncursor-1"},
                         {"server_time", iso_now()}});
    json notifications = {{{"id", "nt-1"},
                           {"type", "info"},
                           {"title", "Plumtrax"},
                           {"message", "Weekly digest ready"},
                           {"source", "service"},
                           {"created_at", iso_now()}}};
    // Counted separately from inbox polls, so the two feeds' marker numbers advance independently.
    int poll = ++w->notification_polls;
    if (w->feed_markers)
      notifications.push_back({{"id", "nt-marker-" + std::to_string(poll)},
                               {"type", "info"},
                               {"title", "Plumtrax"},
                               {"message", "Notification poll " + std::to_string(poll)},
                               {"source", "service"},
                               {"created_at", iso_now()}});
    return reply(
        200,
        {{"ok", true}, {"notifications", notifications}, {"next_cursor", "ncursor-1"}, {"server_time", iso_now()}});
  });
  // Acks are answered ok and change no state, so nt-1 keeps coming back.
  s.on("POST", "/bridge/desktop/notifications/ack", ScriptedReply{200, R"({"ok":true})"});
  s.on("POST", "/app/analytics/track", ScriptedReply{200, R"({"ok":true})"});

  // ---- connected apps ----
  s.on("GET", "/app/composio/toolkits", [w](const RecordedRequest&) {
    std::lock_guard lock(w->mutex);
    return reply(200, {{"ok", true}, {"toolkits", w->toolkits}});
  });
  // Answers the same redirect for every request and changes no state.
  s.on("POST", "/app/composio/connect", [&s](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    return reply(200, {{"ok", true}, {"redirectUrl", s.base_url() + "/composio/connect"}});
  });
  // Removes the account id from every toolkit, then sets each toolkit's isConnected from whether
  // any accounts remain.
  s.on("POST", "/app/composio/disconnect", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::string id = body.value("connectedAccountId", std::string());
    std::lock_guard lock(w->mutex);
    for (auto& t : w->toolkits) {
      json kept = json::array();
      for (auto& a : t["connectedAccounts"])
        if (a["id"] != id) kept.push_back(a);
      t["connectedAccounts"] = kept;
      t["isConnected"] = !kept.empty();
    }
    return reply(200, {{"ok", true}});
  });
  // The connectable apps from now on: {"toolkits": [...]} in the service's own form.
  s.on("POST", "/__fake/toolkits", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    // The list is checked before the lock. A valid list replaces the whole toolkit state, not just
    // part of it.
    if (!body.contains("toolkits") || !body["toolkits"].is_array())
      return reply(400, {{"error", "toolkits must be a list"}});
    std::lock_guard lock(w->mutex);
    w->toolkits = body["toolkits"];
    return reply(200, {{"ok", true}});
  });

  // ---- control surface for the tests ----
  // The next {"times"} (1 by default) requests of {"method"} on {"path"} are answered with
  // {"status"}, {"body"} and a Location of {"location"}.
  s.on("POST", "/__fake/next", [&s](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    // Status defaults to 500 and body to {"error":"scripted"}. An absent location leaves
    // redirect_to empty.
    ScriptedReply next{body.value("status", 500), body.value("body", std::string(R"({"error":"scripted"})"))};
    next.redirect_to = body.value("location", std::string());
    // method defaults to "GET", path to "/" and times to 1.
    s.answer_next(body.value("method", std::string("GET")), body.value("path", std::string("/")), next,
                  body.value("times", 1));
    return reply(200, {{"ok", true}});
  });
  // Bodies sent to {"path"} are read at most {"bytes_per_second"} fast from now on (0: at once).
  s.on("POST", "/__fake/read-rate", [&s](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    // A rate of 0, the default, reads bodies at once.
    s.read_bodies_at(body.value("path", std::string("/")), body.value("bytes_per_second", std::size_t{0}));
    return reply(200, {{"ok", true}});
  });
  // What the two feeds answer from now on: {"events": [...]} and/or {"notifications": [...]}.
  s.on("POST", "/__fake/feeds", [w](const RecordedRequest& r) {
    // Each feed's script is replaced only when its key holds a list; other values are ignored. No
    // route here clears a feed script.
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    if (body.contains("events") && body["events"].is_array()) w->events_script = body["events"];
    if (body.contains("notifications") && body["notifications"].is_array())
      w->notifications_script = body["notifications"];
    return reply(200, {{"ok", true}});
  });
  // Once on, markers stay on; no route here turns them off.
  s.on("POST", "/__fake/feed-markers", [w](const RecordedRequest&) {
    std::lock_guard lock(w->mutex);
    w->feed_markers = true;
    return reply(200, {{"ok", true}});
  });
  // Holds every later request under a path prefix unanswered until released.
  s.on("POST", "/__fake/hold", [&s](const RecordedRequest& r) {
    // The prefix defaults to "/".
    s.hold(parse_or_empty(r.body).value("prefix", std::string("/")));
    return reply(200, {{"ok", true}});
  });
  s.on("POST", "/__fake/release", [&s](const RecordedRequest&) {
    s.release_holds();
    return reply(200, {{"ok", true}});
  });
  // Leaves out requests under /__fake/, so a test's own control calls do not show in the list.
  s.on("GET", "/__fake/requests", [&s](const RecordedRequest&) {
    json out = json::array();
    for (const auto& r : s.requests())
      if (r.path.rfind("/__fake/", 0) != 0) out.push_back(request_json(r));
    return reply(200, out);
  });
  // The uploads so far, without their records: how many, and how many distinct part file names.
  s.on("GET", "/__fake/uploads", [&s](const RecordedRequest&) {
    std::size_t count = 0;
    std::set<std::string> names;
    for (const auto& r : s.requests())
      if (r.method == "POST" && r.path == "/desktop/loftbin/upload") {
        ++count;
        names.insert(r.part_filename);
      }
    return reply(200, {{"count", count}, {"distinct", names.size()}});
  });
  s.on("GET", "/__fake/auth", [w](const RecordedRequest&) {
    std::lock_guard lock(w->mutex);
    // Reports the start count and every recorded exchange with its verified flag.
    return reply(200, {{"starts", w->starts}, {"exchanges", w->exchanges}});
  });
  // Makes the agent list answer a token only after {"ms"}, as a slow service does.
  s.on("POST", "/__fake/slow", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    // A later call for the same token replaces its delay; ms defaults to 0.
    w->slow_agents_ms[body.value("token", std::string())] = body.value("ms", 0);
    return reply(200, {{"ok", true}});
  });
  // Scripts every later refresh: {"status", "body", "ms"} (answered after ms); {} goes back to
  // issuing new tokens.
  s.on("POST", "/__fake/refresh", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    // A body without "status" (for example {} or one that failed to parse) clears the script.
    if (!body.contains("status")) {
      w->refresh_script.reset();
    } else {
      // body defaults to {"ok":false} and ms to 0; the delay comes before the reply's head.
      ScriptedReply script{body.value("status", 401), body.value("body", std::string(R"({"ok":false})"))};
      script.stall_before_head = std::chrono::milliseconds(body.value("ms", 0));
      w->refresh_script = script;
    }
    return reply(200, {{"ok", true}});
  });
  // Makes the agent list refuse a token, as the service does with an expired one.
  s.on("POST", "/__fake/revoke", [w](const RecordedRequest& r) {
    json body = parse_or_empty(r.body);
    std::lock_guard lock(w->mutex);
    // Tokens are only added here; no route removes one.
    w->revoked.insert(body.value("token", std::string()));
    return reply(200, {{"ok", true}});
  });
}

}  // namespace pt::test
