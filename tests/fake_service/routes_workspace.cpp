// The agent workspace's routes of the fake service: a small in-memory team with agents,
// notes, managed-bot requests, connected apps, an inbox with its event feed, desktop
// notifications, a tasks board and quick-chat conversations.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace pt::test {
namespace {

using Json = nlohmann::json;

// Gives the current UTC time in the same ISO-8601 "Z" form as the stored dates.
std::string now_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s. A '%' not followed by two hex digits is kept as is; "a%2Fb" becomes "a/b" and
// "%zz" stays "%zz". '+' becomes a space only when plus_is_space is set, which query_of uses.
std::string decode(std::string_view s, bool plus_is_space = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 < s.size() guarantees both digits exist before hex reads them.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '/' and decodes each piece afterwards, so an encoded slash inside an id does not split
// it. The leading slash gives an empty first segment, and a trailing slash gives an empty last
// one: "/app/tasks/" becomes "", "app", "tasks", "".
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs while start <= size, which is why a path ending in '/' yields that final empty
  // segment.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(decode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// Splits a query on '&' and each pair at its first '='. A pair without '=' maps to an empty value,
// and a repeated key keeps its last value: "a=1&b&a=2" gives a="2", b="".
std::map<std::string, std::string> query_of(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq), true)] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1), true);
    start = amp + 1;
  }
  return out;
}

ScriptedReply json_reply(int status, const Json& body) { return ScriptedReply{status, body.dump()}; }
// Error answers carry only {"error": text} with the given status.
ScriptedReply error_reply(int status, const std::string& text) { return json_reply(status, {{"error", text}}); }

// Unlike the frontend routes' parser, a body that fails to parse becomes a null Json, not an
// object. Callers therefore test is_object before using value().
Json body_of(const RecordedRequest& r) {
  Json v = Json::parse(r.body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// Empty when v is not an object or the key is missing or not a string. Callers treat an empty
// result as the member being absent.
std::string text_member(const Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return {};
  return v[key].get<std::string>();
}

// The workspace's in-memory team, shared by every handler through one shared_ptr. Each handler
// holds the mutex while it reads or changes it. A Json* from find points into an array and must
// not be used after that array gains or loses elements.
struct Team {
  std::mutex mutex;
  // Copied from the service at install time; used to build the links that point back at this fake.
  std::string base_url;
  // One counter for every generated id whatever its prefix. The first is 100, which the seeded
  // event takes as "evt-100".
  int next_id = 100;
  Json agents = Json::array();
  std::map<std::string, Json> notes;  // agent id -> array of notes
  // Managed-bot requests keyed by their "mbr-..." id.
  std::map<std::string, Json> bot_requests;
  Json toolkits = Json::array();
  Json inbox = Json::array();
  Json events = Json::array();  // each with a "seq" kept out of the reply
  Json notifications = Json::array();
  Json tasks = Json::array();
  // Task comments keyed by task id.
  std::map<std::string, Json> comments;
  Json conversations = Json::array();
  // Conversation messages keyed by conversation id, oldest first.
  std::map<std::string, Json> messages;
  std::chrono::milliseconds chat_reply_delay{0};  // set through /__fake/quick-chat-delay

  // Returns prefix plus the next number, such as new_id("task") giving "task-101".
  std::string new_id(const std::string& prefix) { return prefix + "-" + std::to_string(next_id++); }

  // Returns the first element whose member key equals id, or nullptr.
  Json* find(Json& list, const std::string& key, const std::string& id) {
    for (auto& e : list)
      if (e.value(key, "") == id) return &e;
    return nullptr;
  }

  // seq is the event's 1-based place in the list; events are only ever appended, so seqs run 1, 2,
  // 3 and serve as cursors. source_url and page_title are copied from the item, or null when it
  // lacks them.
  void add_event(const std::string& type, const Json& item, const std::string& title, const std::string& message) {
    events.push_back({{"seq", static_cast<int>(events.size()) + 1},
                      {"event_id", new_id("evt")},
                      {"type", type},
                      {"item_id", item.value("id", "")},
                      {"occurred_at", now_text()},
                      {"title", title},
                      {"message", message},
                      {"source_url", item.value("source_url", Json())},
                      {"page_title", item.value("page_title", Json())}});
  }
};

// Builds an agent record; agent_id is "a-" plus the id.
Json agent(const std::string& id, const std::string& name, const std::string& bot, const std::string& status,
           const std::string& step, const std::string& nickname, Json roles, const std::string& descriptor) {
  return {{"id", id},
          {"display_name", name},
          {"bot_username", bot},
          {"status", status},
          {"setup_step", step},
          {"agent_id", "a-" + id},
          {"agent_nickname", nickname},
          {"role_slugs", std::move(roles)},
          {"functionality_descriptor", descriptor}};
}

// Builds an unconnected toolkit whose logo URL is derived from the slug.
Json toolkit(const std::string& slug, const std::string& name, const std::string& description) {
  return {{"slug", slug},
          {"name", name},
          {"logo", "https://logos.example.com/toolkits/" + slug + ".svg"},
          {"description", description},
          {"isConnected", false},
          {"connectedAccounts", Json::array()}};
}

// Seeds three agents (the third still provisioning), notes for each, four toolkits, two pending
// inbox items, one event, one notification, one task per board column, and one conversation.
void seed(Team& t) {
  t.agents = Json::array({agent("agent-1", "Research Assistant", "research_bot", "active", "complete", "Ria",
                                {"research"}, "Finds and summarises sources"),
                          agent("agent-2", "Sales Scout", "sales_scout_bot", "active", "complete", "Scout",
                                {"sales", "outreach"}, "Qualifies leads and drafts follow-ups"),
                          agent("agent-3", "Ops Helper", "ops_helper_bot", "provisioning", "awaiting_telegram", "Ops",
                                {"operations"}, "Keeps the team's calendar and checklists")});
  t.notes["agent-1"] = Json::array({{{"id", "note-1"},
                                     {"content", "Prefers peer-reviewed sources."},
                                     {"created_at", "2025-05-02T10:15:00Z"},
                                     {"created_by_email", "user@example.com"},
                                     {"can_delete", true}},
                                    {{"id", "note-2"},
                                     {"content", "Set up by the team admin."},
                                     {"created_at", "2025-04-28T08:00:00Z"},
                                     {"created_by_email", "admin@example.com"},
                                     {"can_delete", false}}});
  t.notes["agent-2"] = Json::array();
  t.notes["agent-3"] = Json::array();

  t.toolkits = Json::array({toolkit("gmail", "Gmail", "Read, draft and send e-mail"),
                            toolkit("slack", "Slack", "Post and read channel messages"),
                            toolkit("github", "GitHub", "Issues, pull requests and repositories"),
                            toolkit("notion", "Notion", "Pages and databases")});
  // Only the first toolkit starts connected, with a single account.
  t.toolkits[0]["isConnected"] = true;
  t.toolkits[0]["connectedAccounts"] = Json::array({{{"id", "ca-gmail-1"},
                                                     {"toolkitSlug", "gmail"},
                                                     {"toolkitName", "Gmail"},
                                                     {"toolkitLogoUrl", "https://logos.example.com/toolkits/gmail.svg"},
                                                     {"status", "active"},
                                                     {"connectedAt", "2025-05-01T12:00:00Z"},
                                                     {"displayLabel", "user@example.com"}}});

  t.inbox = Json::array({{{"id", "inbox-1"},
                          {"source_url", "https://news.example.com/article"},
                          {"page_title", "Quarterly outlook"},
                          {"selected_text", "Summarise the outlook for the team"},
                          {"intent", "desktop-quick-task"},
                          {"payload", {{"text", "Summarise the outlook for the team"}}},
                          {"tags", {"research"}},
                          {"status", "pending"},
                          {"created_at", "2025-05-03T09:30:00Z"}},
                         {{"id", "inbox-2"},
                          {"source_url", nullptr},
                          {"page_title", nullptr},
                          {"selected_text", "Draft a follow-up to Acme"},
                          {"intent", "desktop-quick-task"},
                          {"payload", {{"text", "Draft a follow-up to Acme"}}},
                          {"tags", nullptr},
                          {"status", "pending"},
                          {"created_at", "2025-05-03T11:05:00Z"}}});
  // The seeded event gets seq 1. It names an item id that is not in the inbox.
  t.add_event("inbox_completed", {{"id", "inbox-0"}}, "Task completed", "Research Assistant finished a task.");
  t.notifications = Json::array({{{"id", "notif-1"},
                                  {"type", "agent_message"},
                                  {"title", "Research Assistant"},
                                  {"message", "Your summary of the quarterly outlook is ready."},
                                  {"payload", {{"agent_id", "agent-1"}}},
                                  {"source", "agent"},
                                  {"created_at", "2025-05-03T12:00:00Z"}}});

  // Each seeded task sits in a different column, so their equal positions of 1000 never compete.
  t.tasks = Json::array({{{"id", "task-1"},
                          {"title", "Collect competitor pricing"},
                          {"description", "Three competitors, public pages only."},
                          {"status", "todo"},
                          {"tags", {"research"}},
                          {"position", 1000},
                          {"assignee_agent_id", "agent-1"},
                          {"assignee_user_id", nullptr}},
                         {{"id", "task-2"},
                          {"title", "Follow up with Acme"},
                          {"description", ""},
                          {"status", "doing"},
                          {"tags", {"sales", "urgent"}},
                          {"position", 1000},
                          {"assignee_agent_id", "agent-2"},
                          {"assignee_user_id", nullptr}},
                         {{"id", "task-3"},
                          {"title", "Review onboarding checklist"},
                          {"description", "Check every step."},
                          {"status", "verify"},
                          {"tags", Json::array()},
                          {"position", 1000},
                          {"assignee_agent_id", nullptr},
                          {"assignee_user_id", "user-1"}},
                         {{"id", "task-4"},
                          {"title", "Publish May newsletter"},
                          {"description", ""},
                          {"status", "done"},
                          {"tags", {"marketing"}},
                          {"position", 1000},
                          {"assignee_agent_id", nullptr},
                          {"assignee_user_id", nullptr}}});
  t.comments["task-1"] = Json::array({{{"author_agent_id", "agent-1"},
                                       {"author_user_id", nullptr},
                                       {"created_at", "2025-05-02T14:00:00Z"},
                                       {"body", "Started on the first two."}}});
  t.conversations =
      Json::array({{{"id", "conv-1"}, {"title", "List my LoftBin files"}, {"updated_at", "2025-05-02T16:20:00Z"}}});
  t.messages["conv-1"] =
      Json::array({{{"role", "user"}, {"content", "List my LoftBin files"}},
                   {{"role", "assistant"}, {"content", "You have 3 files: report.pdf, notes.txt and logo.png."}}});
}

// ---- agents, notes ----

ScriptedReply agent_route(Team& t, const RecordedRequest& r) {
  // seg[4] is the agent id and seg[5] the action. A bare "/app/team/agents/{id}" has only 5
  // segments and gets 404.
  auto seg = segments(r.path);  // "", app, team, agents, {id}, ...
  if (seg.size() < 6) return error_reply(404, "not found");
  // The lock is held for the whole route, so the pointer a stays valid until an action erases
  // agents.
  std::lock_guard lock(t.mutex);
  const std::string id = seg[4];
  Json* a = t.find(t.agents, "id", id);
  // An unknown agent gets 404 before any action is looked at.
  if (!a) return error_reply(404, "Agent not found");
  const std::string action = seg[5];
  // Reboot, repair and reset answer with a status and leave the agent unchanged.
  if (r.method == "POST" && seg.size() == 7 && action == "instance" && seg[6] == "reboot")
    return json_reply(200, {{"ok", true}, {"status", "rebooting"}});
  if (r.method == "POST" && seg.size() == 6 && (action == "repair" || action == "reset"))
    return json_reply(200, {{"ok", true}, {"status", action == "repair" ? "repairing" : "reset"}});
  // The agent is removed at once unless the body is an object with destroyImmediately false. In
  // that case it stays, and the answer says destroyed false. Its notes stay in the map either way.
  if (r.method == "POST" && seg.size() == 6 && action == "destroy") {
    Json body = body_of(r);
    bool now = !body.is_object() || body.value("destroyImmediately", true);
    if (now) {
      t.agents.erase(std::remove_if(t.agents.begin(), t.agents.end(), [&](const Json& e) { return e["id"] == id; }),
                     t.agents.end());
    }
    return json_reply(200, {{"ok", true}, {"destroyed", now}, {"agent_id", id}});
  }
  // Changes only the fields the body names. agentName is checked first, so a 400 for an empty or
  // non-string name leaves the agent untouched. roleSlugs and functionalityDescriptor are stored
  // as given.
  if (r.method == "POST" && seg.size() == 6 && action == "repurpose") {
    Json body = body_of(r);
    if (!body.is_object()) return error_reply(400, "Invalid body");
    if (body.contains("agentName")) {
      std::string name = text_member(body, "agentName");
      if (name.empty()) return error_reply(400, "Agent name cannot be empty");
      (*a)["display_name"] = name;
    }
    if (body.contains("roleSlugs")) (*a)["role_slugs"] = body["roleSlugs"];
    if (body.contains("functionalityDescriptor")) (*a)["functionality_descriptor"] = body["functionalityDescriptor"];
    return json_reply(200, {{"ok", true}, {"agent", *a}});
  }
  if (action == "notes") {
    // operator[] creates the entry for an agent that has none, and a null entry is turned into an
    // empty array.
    Json& notes = t.notes[id];
    if (notes.is_null()) notes = Json::array();
    // Notes list newest first, because new ones are inserted at the front.
    if (seg.size() == 6 && r.method == "GET") return json_reply(200, {{"ok", true}, {"notes", notes}});
    if (seg.size() == 6 && r.method == "POST") {
      std::string content = text_member(body_of(r), "content");
      if (content.empty()) return error_reply(400, "Note content is required");
      Json note = {{"id", t.new_id("note")},
                   {"content", content},
                   {"created_at", now_text()},
                   {"created_by_email", "user@example.com"},
                   {"can_delete", true}};
      notes.insert(notes.begin(), note);
      return json_reply(201, {{"ok", true}, {"note", note}});
    }
    // seg[6] is the note id. A note with can_delete false gets 403; a note with no can_delete
    // counts as deletable.
    if (seg.size() == 7 && r.method == "DELETE") {
      for (auto it = notes.begin(); it != notes.end(); ++it) {
        if ((*it)["id"] != seg[6]) continue;
        if (it->value("can_delete", true) == false) return error_reply(403, "You cannot delete this note");
        notes.erase(it);
        return json_reply(200, {{"ok", true}});
      }
      return error_reply(404, "Note not found");
    }
  }
  // Also reached by notes requests with other shapes or methods.
  return error_reply(404, "not found");
}

// ---- managed bots ----

constexpr std::size_t kIncludedAgents = 5;

// Both names are checked before the lock. With 5 or more agents, the request is refused with 402
// unless confirmQuantityIncrease is true; for example, at 5 agents it reports current 5 and
// required 6. The seed has 3, so the count reaches 5 only after two requests have been polled to
// completion.
ScriptedReply bot_request(Team& t, const RecordedRequest& r) {
  Json body = body_of(r);
  std::string name = text_member(body, "agentName"), username = text_member(body, "suggestedUsername");
  if (name.empty()) return error_reply(400, "Agent name is required");
  if (username.empty()) return error_reply(400, "A bot username is required");
  std::lock_guard lock(t.mutex);
  std::size_t current = t.agents.size();
  if (current >= kIncludedAgents && !(body.is_object() && body.value("confirmQuantityIncrease", false)))
    return json_reply(402, {{"ok", false},
                            {"error", "This would add an agent to your subscription"},
                            {"requires_quantity_confirmation", true},
                            {"current_quantity", current},
                            {"required_quantity", current + 1}});
  // The request records what the agent will be; no agent exists until the first poll.
  std::string id = t.new_id("mbr");
  Json roles = body.is_object() && body.contains("roleSlugs") ? body["roleSlugs"] : Json::array();
  t.bot_requests[id] = {{"name", name},
                        {"username", username},
                        {"roles", roles},
                        {"descriptor", body.is_object() ? body.value("functionalityDescriptor", "") : ""},
                        {"agent_id", nullptr}};
  // creationLink points at this fake's own static newbot page.
  return json_reply(201, {{"ok", true},
                          {"requestId", id},
                          {"status", "pending"},
                          {"creationLink", t.base_url + "/telegram/newbot/" + id}});
}

// The first poll of a request creates its agent and marks the request completed; later polls
// return that same agent.
ScriptedReply bot_poll(Team& t, const RecordedRequest& r) {
  auto seg = segments(r.path);  // "", app, managed-bots, requests, {id}
  std::lock_guard lock(t.mutex);
  // Exactly five segments are required, so a trailing slash or extra segment gets 404.
  auto it = seg.size() == 5 ? t.bot_requests.find(seg[4]) : t.bot_requests.end();
  if (it == t.bot_requests.end()) return error_reply(404, "Request not found");
  Json& req = it->second;
  if (req["agent_id"].is_null()) {
    std::string id = t.new_id("agent");
    std::string user = req["username"].get<std::string>();
    // A leading '@' is stripped: "@helper_bot" is stored as "helper_bot".
    if (!user.empty() && user[0] == '@') user.erase(0, 1);
    t.agents.push_back(
        agent(id, req["name"], user, "active", "complete", req["name"], req["roles"], req["descriptor"]));
    t.notes[id] = Json::array();
    req["agent_id"] = id;
  }
  // The agent is looked up again on every poll; if it has since been destroyed, team_agent is
  // null.
  Json* a = t.find(t.agents, "id", req["agent_id"].get<std::string>());
  return json_reply(200, {{"ok", true},
                          {"request_id", it->first},
                          {"status", "completed"},
                          {"team_agent", a ? *a : Json()},
                          {"error_message", nullptr}});
}

// ---- connected apps ----

void install_composio(FakeService& s, const std::shared_ptr<Team>& t) {
  // Answers the toolkits in their current state, accounts included.
  s.on("GET", "/app/composio/toolkits", [t](const RecordedRequest&) {
    std::lock_guard lock(t->mutex);
    return json_reply(200, {{"ok", true}, {"toolkits", t->toolkits}});
  });
  s.on("GET", "/app/composio/toolkit-details", [t](const RecordedRequest& r) {
    // The slug comes from the "toolkit" query value. The tool list is made up from the slug rather
    // than stored.
    std::string slug = query_of(r.query)["toolkit"];
    std::lock_guard lock(t->mutex);
    Json* k = t->find(t->toolkits, "slug", slug);
    if (!k) return error_reply(404, "Unknown toolkit");
    return json_reply(200, {{"ok", true},
                            {"toolkit",
                             {{"slug", slug},
                              {"name", (*k)["name"]},
                              {"description", (*k)["description"]},
                              {"logo", (*k)["logo"]},
                              {"tools",
                               {{{"name", slug + "_list"}, {"description", "List items"}},
                                {{"name", slug + "_create"}, {"description", "Create an item"}}}}}}});
  });
  // Only a known slug gets a redirect, and it points at this fake's authorize page. Nothing is
  // connected until that page is loaded.
  s.on("POST", "/app/composio/connect", [t](const RecordedRequest& r) {
    std::string slug = text_member(body_of(r), "toolkit");
    std::lock_guard lock(t->mutex);
    if (!t->find(t->toolkits, "slug", slug)) return error_reply(400, "Unknown toolkit");
    return json_reply(200, {{"ok", true}, {"redirectUrl", t->base_url + "/composio/authorize?toolkit=" + slug}});
  });
  // The page the browser opens: finishing it connects an account.
  s.on("GET", "/composio/authorize", [t](const RecordedRequest& r) {
    std::string slug = query_of(r.query)["toolkit"];
    std::lock_guard lock(t->mutex);
    Json* k = t->find(t->toolkits, "slug", slug);
    // Each load of the page adds another account with a fresh id, so loading it twice for one
    // toolkit gives two accounts.
    if (!k) return ScriptedReply{404, "<html><body>Unknown toolkit</body></html>", "text/html"};
    (*k)["isConnected"] = true;
    (*k)["connectedAccounts"].push_back({{"id", t->new_id("ca-" + slug)},
                                         {"toolkitSlug", slug},
                                         {"toolkitName", (*k)["name"]},
                                         {"toolkitLogoUrl", (*k)["logo"]},
                                         {"status", "active"},
                                         {"connectedAt", now_text()},
                                         {"displayLabel", "user@example.com"}});
    return ScriptedReply{200, "<html><body>Connected. You can return to Plumtrax Desktop.</body></html>", "text/html"};
  });
  // Removes the first account with that id and recomputes isConnected for its toolkit only. An
  // unknown id gets 404.
  s.on("POST", "/app/composio/disconnect", [t](const RecordedRequest& r) {
    std::string id = text_member(body_of(r), "connectedAccountId");
    std::lock_guard lock(t->mutex);
    for (auto& k : t->toolkits) {
      auto& accounts = k["connectedAccounts"];
      for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        if ((*it)["id"] != id) continue;
        accounts.erase(it);
        k["isConnected"] = !accounts.empty();
        return json_reply(200, {{"ok", true}});
      }
    }
    return error_reply(404, "Connected account not found");
  });
}

// ---- inbox, feeds ----

void install_inbox(FakeService& s, const std::shared_ptr<Team>& t) {
  // payload is required. Other fields the body lacks are stored as null. The new item also adds an
  // "inbox_new" event, so the next event poll reports it.
  s.on("POST", "/bridge/inbox", [t](const RecordedRequest& r) {
    Json body = body_of(r);
    if (!body.is_object() || !body.contains("payload")) return error_reply(400, "payload is required");
    std::lock_guard lock(t->mutex);
    Json item = {{"id", t->new_id("inbox")},
                 {"source_url", body.value("source_url", Json())},
                 {"page_title", body.value("page_title", Json())},
                 {"selected_text", body.value("selected_text", Json())},
                 {"intent", body.value("intent", Json())},
                 {"payload", body["payload"]},
                 {"tags", body.value("tags", Json())},
                 {"status", "pending"},
                 {"created_at", now_text()}};
    t->inbox.push_back(item);
    t->add_event("inbox_new", item, "New inbox item", "An agent picked up your task.");
    return json_reply(201, {{"ok", true}, {"id", item["id"]}, {"created_at", item["created_at"]}});
  });
  s.on("POST", "/bridge/inbox/list", [t](const RecordedRequest& r) {
    Json body = body_of(r);
    // limit applies only when it is a non-negative integer; anything else, such as 10.5 or -1,
    // falls back to 50.
    std::string status = text_member(body, "status");
    std::size_t limit = body.is_object() && body.contains("limit") && body["limit"].is_number_unsigned()
                            ? body["limit"].get<std::size_t>()
                            : 50;
    std::lock_guard lock(t->mutex);
    Json items = Json::array();
    // Items come in insertion order, and at most limit of the matching ones are listed.
    for (const auto& i : t->inbox)
      if ((status.empty() || i["status"] == status) && items.size() < limit) items.push_back(i);
    return json_reply(200, {{"ok", true}, {"items", items}});
  });
  // Ids that are not strings, unknown, or already done are skipped. Each item that becomes done
  // adds an "inbox_completed" event and counts toward acked, so the ids [inbox-1, inbox-1] answer
  // acked 1.
  s.on("POST", "/bridge/inbox/ack", [t](const RecordedRequest& r) {
    Json body = body_of(r);
    if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) return error_reply(400, "ids required");
    std::lock_guard lock(t->mutex);
    int acked = 0;
    for (const auto& id : body["ids"]) {
      if (!id.is_string()) continue;
      Json* item = t->find(t->inbox, "id", id.get<std::string>());
      if (!item || (*item)["status"] == "done") continue;
      (*item)["status"] = "done";
      t->add_event("inbox_completed", *item, "Task completed", "An inbox item was marked done.");
      ++acked;
    }
    return json_reply(200, {{"ok", true}, {"acked", acked}});
  });
  // Cursors are the sequence number of the last event seen.
  s.on("POST", "/bridge/inbox/events", [t](const RecordedRequest& r) {
    Json body = body_of(r);
    // A cursor of 0 means every event from the start.
    long after = 0;
    if (body.is_object() && body.value("cursor", Json()).is_string()) {
      // A cursor that is not wholly a number is none.
      const std::string cursor = body["cursor"].get<std::string>();
      const char* end = cursor.data() + cursor.size();
      // from_chars must consume the whole cursor, so "3x" counts as no cursor and replays from the
      // start.
      auto [at, failed] = std::from_chars(cursor.data(), end, after);
      if (failed != std::errc() || at != end) after = 0;
    }
    std::size_t limit =
        body.is_object() && body.value("limit", Json()).is_number_unsigned() ? body["limit"].get<std::size_t>() : 50;
    std::lock_guard lock(t->mutex);
    Json events = Json::array();
    long last = after;
    // Skips events at or before the cursor and stops adding at limit. last follows the last event
    // returned. For example, with no cursor the seeded event comes back and next_cursor is "1";
    // with nothing new, next_cursor repeats the given cursor.
    for (const auto& e : t->events) {
      if (e["seq"].get<long>() <= after || events.size() >= limit) continue;
      Json out = e;
      // seq is internal and is removed from each returned event.
      out.erase("seq");
      events.push_back(out);
      last = e["seq"].get<long>();
    }
    return json_reply(
        200, {{"ok", true}, {"events", events}, {"next_cursor", std::to_string(last)}, {"server_time", now_text()}});
  });
  // Every poll returns all notifications not yet acked, with no cursor; the internal "acked" flag
  // is removed from each.
  s.on("POST", "/bridge/desktop/notifications/poll", [t](const RecordedRequest&) {
    std::lock_guard lock(t->mutex);
    Json pending = Json::array();
    for (const auto& n : t->notifications)
      if (!n.value("acked", false)) {
        Json out = n;
        out.erase("acked");
        pending.push_back(out);
      }
    return json_reply(
        200, {{"ok", true}, {"notifications", pending}, {"next_cursor", nullptr}, {"server_time", now_text()}});
  });
  // Only found ids are echoed as acked; acking one again echoes it again.
  s.on("POST", "/bridge/desktop/notifications/ack", [t](const RecordedRequest& r) {
    Json body = body_of(r);
    if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) return error_reply(400, "ids required");
    std::lock_guard lock(t->mutex);
    Json acked = Json::array();
    for (const auto& id : body["ids"]) {
      if (!id.is_string()) continue;
      if (Json* n = t->find(t->notifications, "id", id.get<std::string>())) {
        (*n)["acked"] = true;
        acked.push_back(id);
      }
    }
    return json_reply(200, {{"ok", true}, {"acked", acked}});
  });
  s.on("POST", "/app/analytics/track", ScriptedReply{200, R"({"ok":true})"});
}

// ---- tasks ----

const std::vector<std::string> kStatuses = {"todo", "doing", "verify", "done"};

// q is taken by non-const reference because operator[] inserts empty entries for missing keys, and
// an empty value turns its filter off. A null assignee never equals a given id. unassigned, when
// set to anything but "false", requires both assignees to be null. tag must equal one element of
// the task's tags.
bool matches(const Json& task, std::map<std::string, std::string>& q) {
  if (!q["assigneeAgentId"].empty() && task["assignee_agent_id"] != q["assigneeAgentId"]) return false;
  if (!q["assigneeUserId"].empty() && task["assignee_user_id"] != q["assigneeUserId"]) return false;
  if (!q["unassigned"].empty() && q["unassigned"] != "false" &&
      !(task["assignee_agent_id"].is_null() && task["assignee_user_id"].is_null()))
    return false;
  if (!q["tag"].empty()) {
    const Json& tags = task["tags"];
    if (!tags.is_array() || std::find(tags.begin(), tags.end(), q["tag"]) == tags.end()) return false;
  }
  // Case-insensitive substring search over id, title and description joined by spaces; q=PRICING
  // matches task-1.
  if (!q["q"].empty()) {
    std::string hay = task.value("id", "") + " " + task.value("title", "") + " " + task.value("description", "");
    std::string needle = q["q"];
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (lower(hay).find(lower(needle)) == std::string::npos) return false;
  }
  return true;
}

// A filter object (the clear body) as query-like strings.
std::map<std::string, std::string> filter_of(const Json& body) {
  std::map<std::string, std::string> q;
  // Strings are copied. true becomes "1" and false becomes "", which turns that filter off.
  // Numbers and nulls are dropped. An empty or malformed body gives no filters, so every task
  // matches.
  if (!body.is_object()) return q;
  for (auto& [k, v] : body.items()) {
    if (v.is_string())
      q[k] = v.get<std::string>();
    else if (v.is_boolean())
      q[k] = v.get<bool>() ? "1" : "";
  }
  return q;
}

// Reads a task body into `task`; an error text when it does not do.
std::string apply_task_body(Json& task, const Json& body) {
  // Fields are applied in order, so an error found partway leaves earlier fields already set in
  // task. PUT therefore works on a copy.
  if (!body.is_object()) return "Invalid body";
  if (body.contains("title")) {
    std::string title = text_member(body, "title");
    // The length is counted in bytes (1 to 1000).
    if (title.empty() || title.size() > 1000) return "Title is required (1 to 1000 characters)";
    task["title"] = title;
  }
  // description, tags and assignees are stored as given, without type checks.
  if (body.contains("description")) task["description"] = body["description"];
  if (body.contains("status")) {
    std::string status = text_member(body, "status");
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) return "Unknown status";
    task["status"] = status;
  }
  if (body.contains("tags")) task["tags"] = body["tags"];
  if (body.contains("assigneeAgentId")) task["assignee_agent_id"] = body["assigneeAgentId"];
  if (body.contains("assigneeUserId")) task["assignee_user_id"] = body["assigneeUserId"];
  return {};
}

// Serves the whole board: the list and creation, the meta and clear routes, one task's reads and
// changes, moves, reorders and comments.
ScriptedReply tasks_route(Team& t, const RecordedRequest& r) {
  auto seg = segments(r.path);  // "", app, tasks, ...
  // The "/app/tasks" prefix also matches paths such as "/app/tasksx"; checking that segment sends
  // those to 404.
  if (seg.size() < 3 || seg[2] != "tasks") return error_reply(404, "not found");
  std::lock_guard lock(t.mutex);
  // "/app/tasks" and "/app/tasks/" both name the collection.
  if (seg.size() == 3 || (seg.size() == 4 && seg[3].empty())) {
    if (r.method == "GET") {
      auto q = query_of(r.query);
      Json out = Json::array();
      // Groups tasks by status in kStatuses order and sorts each column by ascending position. The
      // sort is stable, so equal positions keep insertion order. A task whose status is not one of
      // the four is never listed.
      for (const auto& status : kStatuses) {
        std::vector<Json> col;
        for (const auto& task : t.tasks)
          if (task["status"] == status && matches(task, q)) col.push_back(task);
        std::stable_sort(col.begin(), col.end(), [](const Json& a, const Json& b) {
          return a["position"].get<double>() < b["position"].get<double>();
        });
        for (auto& c : col) out.push_back(c);
      }
      return json_reply(200, {{"ok", true}, {"tasks", out}});
    }
    if (r.method == "POST") {
      Json task = {{"id", t.new_id("task")},
                   {"title", ""},
                   {"description", ""},
                   {"status", "todo"},
                   {"tags", Json::array()},
                   {"position", 0},
                   {"assignee_agent_id", nullptr},
                   {"assignee_user_id", nullptr}};
      Json body = body_of(r);
      // The title must be present here; apply_task_body checks a title only when the body has one.
      if (!body.is_object() || !body.contains("title"))
        return error_reply(400, "Title is required (1 to 1000 characters)");
      if (auto err = apply_task_body(task, body); !err.empty()) return error_reply(400, err);
      // A new task goes to the top of its column, 1000 below the lowest position there. An empty
      // column gives 1000; a column holding only 1000 gives 0, and the next new task gets -1000.
      double top = 1000;
      for (const auto& other : t.tasks)
        if (other["status"] == task["status"]) top = std::min(top, other["position"].get<double>() - 1000);
      task["position"] = top;
      t.tasks.push_back(task);
      return json_reply(201, {{"ok", true}, {"task", task}});
    }
    return error_reply(405, "Method not allowed");
  }
  // "meta" and "clear" are matched before any task lookup, so no task id can reach them.
  const std::string id = seg[3];
  // The members list is fixed. Tags are every distinct string tag across tasks, sorted by the set.
  if (seg.size() == 4 && id == "meta" && r.method == "GET") {
    Json agents = Json::array();
    for (const auto& a : t.agents) agents.push_back({{"id", a["id"]}, {"display_name", a["display_name"]}});
    std::set<std::string> tags;
    for (const auto& task : t.tasks)
      if (task["tags"].is_array())
        for (const auto& tag : task["tags"])
          if (tag.is_string()) tags.insert(tag.get<std::string>());
    return json_reply(
        200, {{"ok", true},
              {"agents", agents},
              {"members",
               {{{"id", "user-1"}, {"first_name", "Dana"}, {"last_name", "Reyes"}, {"email", "user@example.com"}},
                {{"id", "user-2"}, {"first_name", ""}, {"last_name", ""}, {"email", "admin@example.com"}}}},
              {"tags", tags}});
  }
  if (seg.size() == 4 && id == "clear" && r.method == "POST") {
    auto q = filter_of(body_of(r));
    std::size_t before = t.tasks.size();
    Json kept = Json::array();
    for (auto& task : t.tasks)
      if (!matches(task, q)) kept.push_back(task);
    t.tasks = kept;
    // deleted is how many tasks matched the filter.
    return json_reply(200, {{"ok", true}, {"deleted", before - kept.size()}});
  }
  Json* task = t.find(t.tasks, "id", id);
  if (!task) return error_reply(404, "Task not found");
  if (seg.size() == 4) {
    if (r.method == "GET") return json_reply(200, {{"ok", true}, {"task", *task}});
    if (r.method == "PUT") {
      // Working on a copy means a failed check leaves the stored task unchanged.
      Json updated = *task;
      if (auto err = apply_task_body(updated, body_of(r)); !err.empty()) return error_reply(400, err);
      *task = updated;
      return json_reply(200, {{"ok", true}, {"task", *task}});
    }
    if (r.method == "DELETE") {
      t.tasks.erase(std::remove_if(t.tasks.begin(), t.tasks.end(), [&](const Json& e) { return e["id"] == id; }),
                    t.tasks.end());
      // Deleting a task also drops its comments.
      t.comments.erase(id);
      return json_reply(200, {{"ok", true}});
    }
    return error_reply(405, "Method not allowed");
  }
  const std::string action = seg[4];
  Json body = body_of(r);
  // Changes only the status. The task keeps its position and lands in the new column at that
  // place.
  if (seg.size() == 5 && action == "move" && r.method == "POST") {
    std::string status = text_member(body, "status");
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
      return error_reply(400, "Unknown status");
    (*task)["status"] = status;
    return json_reply(200, {{"ok", true}, {"task", *task}});
  }
  // Any number is accepted and stored as given.
  if (seg.size() == 5 && action == "reorder" && r.method == "POST") {
    if (!body.is_object() || !body.value("position", Json()).is_number())
      return error_reply(400, "position must be a number");
    (*task)["position"] = body["position"];
    return json_reply(200, {{"ok", true}, {"task", *task}});
  }
  if (seg.size() == 5 && action == "comments") {
    // The list is created on first access. New comments are appended, so they list oldest first,
    // and their author is always "user-1".
    Json& list = t.comments[id];
    if (list.is_null()) list = Json::array();
    if (r.method == "GET") return json_reply(200, {{"ok", true}, {"comments", list}});
    if (r.method == "POST") {
      std::string text = text_member(body, "body");
      if (text.empty()) return error_reply(400, "Comment body is required");
      Json comment = {
          {"author_agent_id", nullptr}, {"author_user_id", "user-1"}, {"created_at", now_text()}, {"body", text}};
      list.push_back(comment);
      return json_reply(201, {{"ok", true}, {"comment", comment}});
    }
  }
  return error_reply(404, "not found");
}

// ---- quick chat ----

ScriptedReply quick_chat_route(Team& t, const RecordedRequest& r) {
  // seg[2] must be exactly "quick-chat", for the same reason the tasks route checks its segment.
  auto seg = segments(r.path);  // "", app, quick-chat, ...
  if (seg.size() < 3 || seg[2] != "quick-chat") return error_reply(404, "not found");
  std::lock_guard lock(t.mutex);
  // Without a conversationId, a new conversation is created at the front, titled with the
  // message's first 60 bytes. An unknown id gets 404 instead.
  if (seg.size() == 3 && r.method == "POST") {
    Json body = body_of(r);
    std::string message = text_member(body, "message");
    if (message.empty()) return error_reply(400, "message is required");
    std::string id = text_member(body, "conversationId");
    Json* conv = id.empty() ? nullptr : t.find(t.conversations, "id", id);
    if (!id.empty() && !conv) return error_reply(404, "Conversation not found");
    if (!conv) {
      id = t.new_id("conv");
      Json created = {{"id", id}, {"title", message.substr(0, 60)}, {"updated_at", now_text()}};
      t.conversations.insert(t.conversations.begin(), created);
      t.messages[id] = Json::array();
      // The pointer is taken after the insert, since inserting can move every element.
      conv = &t.conversations[0];
    }
    (*conv)["updated_at"] = now_text();
    // The reply is canned text quoting the message. Both turns are stored before the answer is
    // built, and the delay only holds the answer back.
    std::string reply = "Here is what I found for \"" + message + "\": nothing urgent today.";
    t.messages[id].push_back({{"role", "user"}, {"content", message}});
    t.messages[id].push_back({{"role", "assistant"}, {"content", reply}});
    ScriptedReply answer = json_reply(200, {{"ok", true}, {"conversationId", id}, {"reply", reply}});
    answer.stall_before_head = t.chat_reply_delay;
    return answer;
  }
  // Conversations list in creation order, newest first; a later message updates updated_at but
  // does not reorder them.
  if (seg.size() == 4 && seg[3] == "conversations" && r.method == "GET")
    return json_reply(200, {{"ok", true}, {"conversations", t.conversations}});
  if (seg.size() == 5 && seg[3] == "conversations") {
    Json* conv = t.find(t.conversations, "id", seg[4]);
    if (!conv) return error_reply(404, "Conversation not found");
    if (r.method == "GET")
      return json_reply(200, {{"ok", true}, {"conversation", *conv}, {"messages", t.messages[seg[4]]}});
    if (r.method == "PATCH") {
      // An empty or non-string title gets 400 and leaves the title unchanged.
      std::string title = text_member(body_of(r), "title");
      if (title.empty()) return error_reply(400, "title is required");
      (*conv)["title"] = title;
      return json_reply(200, {{"ok", true}, {"conversation", *conv}});
    }
  }
  return error_reply(404, "not found");
}

}  // namespace

// Registers the workspace routes on s, all sharing one seeded Team.
void install_workspace_routes(FakeService& s) {
  auto team = std::make_shared<Team>();
  // base_url is set before seeding, so links built later point at this service.
  team->base_url = s.base_url();
  seed(*team);
  s.on("GET", "/desktop/agents", [team](const RecordedRequest&) {
    std::lock_guard lock(team->mutex);
    return json_reply(200, {{"ok", true}, {"agents", team->agents}});
  });
  // GET, POST and DELETE under the agents prefix all go to agent_route, which decides by method
  // and path shape.
  for (const char* m : {"GET", "POST", "DELETE"})
    s.on_prefix(m, "/app/team/agents/", [team](const RecordedRequest& r) { return agent_route(*team, r); });
  // Longer prefixes win, so the seeded agents' notes stay here even under another catch-all.
  for (const auto& a : team->agents)
    s.on_prefix("POST", "/app/team/agents/" + a["id"].get<std::string>() + "/notes",
                [team](const RecordedRequest& r) { return agent_route(*team, r); });
  s.on("POST", "/app/managed-bots/requests", [team](const RecordedRequest& r) { return bot_request(*team, r); });
  s.on_prefix("GET", "/app/managed-bots/requests/", [team](const RecordedRequest& r) { return bot_poll(*team, r); });
  // A static page; a bot request completes only when it is polled.
  s.on_prefix("GET", "/telegram/newbot/", [](const RecordedRequest&) {
    return ScriptedReply{200, "<html><body>Open Telegram to finish your bot.</body></html>", "text/html"};
  });
  install_composio(s, team);
  install_inbox(s, team);
  // Every task route goes through tasks_route, which rejects methods a path does not take with 405
  // or 404.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    s.on_prefix(m, "/app/tasks", [team](const RecordedRequest& r) { return tasks_route(*team, r); });
  // Adds the tasks of {"tasks": [...]} to the seeded ones at once (a board of thousands of cards).
  s.on("POST", "/__fake/tasks", [team](const RecordedRequest& r) {
    Json body = body_of(r);
    // Each given task is checked inside the loop. When one fails, the 400 comes after the tasks
    // before it have already been added.
    if (!body.is_object() || !body.contains("tasks") || !body["tasks"].is_array())
      return error_reply(400, "tasks must be a list");
    std::lock_guard lock(team->mutex);
    for (const auto& given : body["tasks"]) {
      if (!given.is_object() || !given.value("position", Json()).is_number())
        return error_reply(400, "each task needs a numeric position");
      // every field the list's filters read is there, as in a task made through POST /app/tasks
      Json task = {{"id", team->new_id("task")}, {"title", ""},           {"description", ""},
                   {"status", "todo"},           {"tags", Json::array()}, {"assignee_agent_id", nullptr},
                   {"assignee_user_id", nullptr}};
      // Given fields override the defaults, the id included; a new id is drawn either way.
      task.update(given);
      team->tasks.push_back(task);
    }
    // count is the board's total after adding, seeded tasks included.
    return json_reply(200, {{"ok", true}, {"count", team->tasks.size()}});
  });
  for (const char* m : {"GET", "POST", "PATCH"})
    s.on_prefix(m, "/app/quick-chat", [team](const RecordedRequest& r) { return quick_chat_route(*team, r); });
  // Holds each chat answer back for {"ms"} milliseconds, so a test can act while one is pending.
  s.on("POST", "/__fake/quick-chat-delay", [team](const RecordedRequest& r) {
    Json body = body_of(r);
    std::lock_guard lock(team->mutex);
    // A body that is not an object sets the delay back to 0.
    team->chat_reply_delay = std::chrono::milliseconds(body.is_object() ? body.value("ms", 0) : 0);
    return json_reply(200, {{"ok", true}});
  });
}

}  // namespace pt::test
