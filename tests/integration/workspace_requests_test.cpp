// What each workspace command sends, and what it answers without a session.
#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

// One expected request for a single command call, compared field by field against what the fake
// service records.
struct RequestCase {
  // Command name as passed to Harness::call; several commands appear more than once to cover
  // defaults and edge values.
  std::string command;
  // Usually an object of named arguments, but some rows use positional arrays: submit_to_inbox's
  // seven-element payload and tasks_request's two- or three-element args.
  Json args;
  // Always upper case in the table, even where the arguments give "get", "Put" or "patch", so the
  // command must normalise the verb before sending.
  std::string method;
  // Compared unparsed, so the exact percent-encoding is checked. For example, "a/b c" must become
  // "a%2Fb%20c", keeping the id as one path segment, while "-._~" pass through untouched and each
  // non-ASCII byte becomes its own %XX.
  std::string target;  // raw path and query
  // Compared byte for byte, so key order and spacing matter. Most bodies have sorted keys, as in
  // repurpose_agent, whose arguments arrive in another order. submit_to_inbox keeps its fixed
  // field order from source_url through client_version.
  std::string body;    // exact bytes; "" for none
};

// Function-local static, so the table is built once on first use and shared by every later call.
const std::vector<RequestCase>& request_cases() {
  // Agent rows pin the defaults. A missing or null destroyImmediately sends true, and only an
  // explicit false sends false. In repurpose_agent, "name" is sent as agentName, and absent
  // optional fields are omitted rather than sent as null, while "" and [] are kept. An empty
  // agentId still sends "agents//notes". request_managed_bot_agent sends name as both agentName
  // and suggestedName and defaults confirmQuantityIncrease to false.
  static const std::vector<RequestCase> cases = {
      {"reboot_agent_instance", {{"agentId", "a/b c"}}, "POST", "/app/team/agents/a%2Fb%20c/instance/reboot", "{}"},
      {"repair_agent", {{"agentId", "ag-1._~"}}, "POST", "/app/team/agents/ag-1._~/repair", "{}"},
      {"reset_agent", {{"agentId", "\xC3\xA4?#%"}}, "POST", "/app/team/agents/%C3%A4%3F%23%25/reset", "{}"},
      {"destroy_agent", {{"agentId", "x"}}, "POST", "/app/team/agents/x/destroy", R"({"destroyImmediately":true})"},
      {"destroy_agent",
       {{"agentId", "x"}, {"destroyImmediately", nullptr}},
       "POST",
       "/app/team/agents/x/destroy",
       R"({"destroyImmediately":true})"},
      {"destroy_agent",
       {{"agentId", "x"}, {"destroyImmediately", false}},
       "POST",
       "/app/team/agents/x/destroy",
       R"({"destroyImmediately":false})"},
      {"repurpose_agent", {{"agentId", "x"}}, "POST", "/app/team/agents/x/repurpose", "{}"},
      {"repurpose_agent",
       {{"resetIdentity", true},
        {"roleSlugs", {"r1", "r2"}},
        {"functionalityDescriptor", "D"},
        {"name", "N"},
        {"agentId", "x"}},
       "POST",
       "/app/team/agents/x/repurpose",
       R"({"agentName":"N","functionalityDescriptor":"D","resetIdentity":true,"roleSlugs":["r1","r2"]})"},
      {"repurpose_agent",
       {{"agentId", "x"}, {"name", ""}, {"roleSlugs", Json::array()}, {"resetIdentity", false}},
       "POST",
       "/app/team/agents/x/repurpose",
       R"({"agentName":"","resetIdentity":false,"roleSlugs":[]})"},
      {"list_agent_notes", {{"agentId", ""}}, "GET", "/app/team/agents//notes", ""},
      {"create_agent_note",
       {{"agentId", "a"}, {"text", "  hi \xC3\xA9 "}},
       "POST",
       "/app/team/agents/a/notes",
       "{\"content\":\"  hi \xC3\xA9 \"}"},
      {"delete_agent_note",
       {{"agentId", "a?b"}, {"noteId", "n/1"}},
       "DELETE",
       "/app/team/agents/a%3Fb/notes/n%2F1",
       ""},
      {"request_managed_bot_agent",
       {{"name", "Ria"}, {"suggestedUsername", "@ria_bot "}, {"roleSlugs", Json::array()}},
       "POST",
       "/app/managed-bots/requests",
       R"({"agentName":"Ria","confirmQuantityIncrease":false,"roleSlugs":[],"suggestedName":"Ria","suggestedUsername":"@ria_bot "})"},
      {"request_managed_bot_agent",
       {{"name", "R"},
        {"suggestedUsername", "r"},
        {"roleSlugs", {"sales"}},
        {"functionalityDescriptor", ""},
        {"confirmQuantityIncrease", true}},
       "POST",
       "/app/managed-bots/requests",
       R"({"agentName":"R","confirmQuantityIncrease":true,"functionalityDescriptor":"","roleSlugs":["sales"],"suggestedName":"R","suggestedUsername":"r"})"},
      {"poll_managed_bot_request", {{"requestId", ""}}, "GET", "/app/managed-bots/requests/", ""},
      {"poll_managed_bot_request", {{"requestId", "req 1"}}, "GET", "/app/managed-bots/requests/req%201", ""},
      {"list_composio_toolkits", Json::object(), "GET", "/app/composio/toolkits", ""},
      {"get_composio_toolkit_details",
       {{"toolkitSlug", "a b/\xC3\xA9&x=1"}},
       "GET",
       "/app/composio/toolkit-details?toolkit=a%20b%2F%C3%A9%26x%3D1",
       ""},
      {"get_composio_toolkit_details", {{"toolkitSlug", ".."}}, "GET", "/app/composio/toolkit-details?toolkit=..", ""},
      {"connect_composio_app",
       {{"toolkitSlug", "gm\xC3\xA4il"}},
       "POST",
       "/app/composio/connect",
       "{\"platform\":\"desktop\",\"toolkit\":\"gm\xC3\xA4il\"}"},
      {"disconnect_composio_app",
       {{"connectedAccountId", "ca/1 x"}},
       "POST",
       "/app/composio/disconnect",
       R"({"connectedAccountId":"ca/1 x"})"},
      {"submit_to_inbox",
       {{"payload", {{"payload", {{"text", "t"}, {"source", "s"}}}}}},
       "POST",
       "/bridge/inbox",
       R"({"source_url":null,"page_title":null,"selected_text":null,"intent":null,"payload":{"source":"s","text":"t"},"tags":null,"notes":null,"source":"desktop","client_version":")" +
           std::string(kAppVersion) + R"("})"},
      {"submit_to_inbox",
       {{"payload",
         {{"unknown", 1},
          {"client_version", nullptr},
          {"payload", nullptr},
          {"tags", {"a"}},
          {"intent", "desktop-quick-task"},
          {"source", "web"}}}},
       "POST",
       "/bridge/inbox",
       R"({"source_url":null,"page_title":null,"selected_text":null,"intent":"desktop-quick-task","payload":null,"tags":["a"],"notes":null,"source":"web","client_version":null})"},
      {"submit_to_inbox",
       {{"payload", {"u", "t", "s", "i", 1, nullptr, "n"}}},
       "POST",
       "/bridge/inbox",
       R"({"source_url":"u","page_title":"t","selected_text":"s","intent":"i","payload":1,"tags":null,"notes":"n","source":"desktop","client_version":")" +
           std::string(kAppVersion) + R"("})"},
      {"list_inbox_items", Json::object(), "POST", "/bridge/inbox/list", R"({"limit":50,"status":"pending"})"},
      {"ack_inbox_item", {{"itemId", "a/b \xC3\xA9"}}, "POST", "/bridge/inbox/ack", "{\"ids\":[\"a/b \xC3\xA9\"]}"},
      {"poll_inbox_events", Json::object(), "POST", "/bridge/inbox/events", R"({"cursor":null,"limit":50})"},
      {"poll_inbox_events",
       {{"cursor", ""}, {"limit", 0}},
       "POST",
       "/bridge/inbox/events",
       R"({"cursor":"","limit":0})"},
      {"poll_inbox_events",
       {{"cursor", "c1"}, {"limit", 100}},
       "POST",
       "/bridge/inbox/events",
       R"({"cursor":"c1","limit":100})"},
      {"poll_desktop_notifications",
       {{"cursor", "c"}},
       "POST",
       "/bridge/desktop/notifications/poll",
       R"({"cursor":"c","limit":50})"},
      {"poll_desktop_notifications",
       {{"cursor", nullptr}},
       "POST",
       "/bridge/desktop/notifications/poll",
       R"({"cursor":null,"limit":50})"},
      {"ack_desktop_notifications",
       {{"ids", Json::array()}},
       "POST",
       "/bridge/desktop/notifications/ack",
       R"({"ids":[]})"},
      {"ack_desktop_notifications",
       {{"ids", {"n2", "n1"}}},
       "POST",
       "/bridge/desktop/notifications/ack",
       R"({"ids":["n2","n1"]})"},
      {"tasks_request",
       {{"args", {{"method", "get"}, {"path", "/app/tasks?tag=x&q=a+b%20c"}}}},
       "GET",
       "/app/tasks?tag=x&q=a+b%20c",
       ""},
      {"tasks_request",
       {{"args",
         {{"method", "POST"}, {"path", "/app/tasks/t1/move"}, {"body", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}}},
       "POST",
       "/app/tasks/t1/move",
       R"({"a":{"b":3,"y":2},"z":1})"},
      {"tasks_request", {{"args", {"DELETE", "/app/tasks/t1"}}}, "DELETE", "/app/tasks/t1", ""},
      {"tasks_request",
       {{"args", {"GET", "/app/tasks/meta", {{"b", 1}, {"a", 2}}}}},
       "GET",
       "/app/tasks/meta",
       R"({"a":2,"b":1})"},
      {"tasks_request",
       {{"args", {{"method", "Put"}, {"path", "/app/tasks/t1"}, {"body", nullptr}}}},
       "PUT",
       "/app/tasks/t1",
       ""},
      {"tasks_request",
       {{"args", {{"method", "POST"}, {"path", "/app/tasks/clear"}, {"body", Json::object()}}}},
       "POST",
       "/app/tasks/clear",
       "{}"},
      {"quick_chat_request",
       {{"args", {{"method", "patch"}, {"path", "/app/quick-chat/conversations/c1"}, {"body", {{"title", "x"}}}}}},
       "PATCH",
       "/app/quick-chat/conversations/c1",
       R"({"title":"x"})"},
      {"quick_chat_request",
       {{"args", {{"method", "POST"}, {"path", "/app/quick-chat"}, {"body", {{"message", "hi"}}}}}},
       "POST",
       "/app/quick-chat",
       R"({"message":"hi"})"},
      {"track_analytics",
       {{"eventName", "desktop_app_opened"}},
       "POST",
       "/app/analytics/track",
       R"({"eventName":"desktop_app_opened","properties":{},"providers":["quorvel"],"source":"desktop"})"},
      {"track_analytics",
       {{"eventName", ""}, {"properties", {1, "x"}}},
       "POST",
       "/app/analytics/track",
       R"({"eventName":"","properties":[1,"x"],"providers":["quorvel"],"source":"desktop"})"},
      {"track_analytics",
       {{"eventName", "e"}, {"properties", {{"surface", "desktop"}, {"length", 3}}}},
       "POST",
       "/app/analytics/track",
       R"({"eventName":"e","properties":{"length":3,"surface":"desktop"},"providers":["quorvel"],"source":"desktop"})"},
  };
  // The inbox rows show that unknown keys are dropped and that missing fields become null. source
  // falls back to "desktop" and client_version to kAppVersion only when the key is absent, so an
  // explicit null client_version stays null.
  return cases;
}

// Signs in once with token "tok" and reuses the same harness for every row, so each request must
// carry that token.
TEST(WorkspaceRequests, EachCommandSendsItsExactRequest) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in("tok");
  // The proxy rows send the path verbatim, query included. A null body sends nothing, while an
  // empty object sends "{}". track_analytics forwards a non-object properties value as given and
  // defaults it to {}.
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Clearing before each call makes request_count and last refer to this row only. Without it,
    // the count of 1 would fail from the second row on.
    svc.clear();
    auto a = h.call(c.command, c.args);
    // handled means the harness recognised the command. ok is not checked because the fake
    // service's reply is not what this test is about.
    ASSERT_TRUE(a.handled);
    // Streams the command's answer text into the failure message, so a refusal shows why nothing
    // was sent.
    ASSERT_EQ(svc.request_count(), 1u) << a.text;
    auto r = svc.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // Only the tasks_request GET row with body {"b":1,"a":2} takes this branch. Its sorted form
    // {"a":2,"b":1} is 13 bytes, so content-length must be "13".
    if (c.method == "GET" && !c.body.empty()) {
      // The fake service does not read a GET's body; its length shows that it left.
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // All three headers are expected on every row, including GET and DELETE rows with empty
    // bodies.
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
  }
}

// A valid argument object for every command, so that only the missing session can fail it.
TEST(WorkspaceRequests, WithoutSessionEachCommandAnswersItsOwnTextAndSendsNothing) {
  // ok is the answer's success flag, and answer is its exact text, for a call made without signing
  // in.
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string answer;
  };
  // Two signed-out texts are in use. The snake-case code is for agent, managed-bot, composio and
  // proxy commands. The capitalised sentence is for inbox list, ack and events and for desktop
  // notifications.
  const std::string na = "not_authenticated", cap = "Not authenticated";
  // submit_to_inbox has its own longer text naming save_api_key. track_analytics is the only
  // command here that succeeds signed out, answering "null" without sending anything.
  const std::vector<Case> cases = {
      {"reboot_agent_instance", {{"agentId", "a"}}, false, na},
      {"repair_agent", {{"agentId", "a"}}, false, na},
      {"reset_agent", {{"agentId", ".."}}, false, na},
      {"destroy_agent", {{"agentId", "a"}}, false, na},
      {"repurpose_agent", {{"agentId", "a"}}, false, na},
      {"list_agent_notes", {{"agentId", "a"}}, false, na},
      {"create_agent_note", {{"agentId", "a"}, {"text", "t"}}, false, na},
      {"delete_agent_note", {{"agentId", "a"}, {"noteId", "n"}}, false, na},
      {"request_managed_bot_agent",
       {{"name", "n"}, {"suggestedUsername", "u"}, {"roleSlugs", Json::array()}},
       false,
       na},
      {"poll_managed_bot_request", {{"requestId", "r"}}, false, na},
      {"list_composio_toolkits", Json::object(), false, na},
      {"get_composio_toolkit_details", {{"toolkitSlug", "s"}}, false, na},
      {"connect_composio_app", {{"toolkitSlug", "s"}}, false, na},
      {"disconnect_composio_app", {{"connectedAccountId", "c"}}, false, na},
      {"submit_to_inbox",
       {{"payload", {{"payload", 1}}}},
       false,
       "Not authenticated \xE2\x80\x94 call save_api_key first"},
      {"list_inbox_items", Json::object(), false, cap},
      {"ack_inbox_item", {{"itemId", "i"}}, false, cap},
      {"poll_inbox_events", Json::object(), false, cap},
      {"poll_desktop_notifications", Json::object(), false, cap},
      {"ack_desktop_notifications", {{"ids", {"n"}}}, false, cap},
      // The proxies look at neither path nor method without a session.
      {"tasks_request", {{"args", {{"method", "GET"}, {"path", "/app/tasks"}}}}, false, na},
      {"tasks_request", {{"args", {{"method", "TRACE"}, {"path", "/etc/passwd"}}}}, false, na},
      {"quick_chat_request", {{"args", {{"method", "PUT"}, {"path", "/app/quick-chat/../x"}}}}, false, na},
      {"track_analytics", {{"eventName", "e"}}, true, "null"},
  };
  // No sign_in, so every call runs without a session.
  FakeService svc;
  Harness h(svc.base_url());
  // The service is never cleared in this loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
  }
  // Because the count accumulates across all rows, a single request from any command fails this
  // check.
  EXPECT_EQ(svc.request_count(), 0u);
}

// Errors follow the form "invalid args `key` for command `cmd`: detail". The detail distinguishes
// a missing required key, a wrong type and an out-of-range value.
TEST(WorkspaceRequests, TheBridgeRefusesBadArgumentsBeforeTheSessionIsLookedAt) {
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  // limit must fit an unsigned 32-bit value, so -1 and 5.5 are refused. source may not be null,
  // although client_version may be null in the request table. A one-element tasks_request array is
  // refused, while the two- and three-element forms above are accepted.
  const std::vector<Case> cases = {
      {"reset_agent", Json::object(),
       "invalid args `agentId` for command `reset_agent`: command reset_agent missing required key agentId"},
      {"delete_agent_note",
       {{"agentId", "a"}},
       "invalid args `noteId` for command `delete_agent_note`: command delete_agent_note missing required key noteId"},
      {"create_agent_note",
       {{"text", "t"}},
       "invalid args `agentId` for command `create_agent_note`: command create_agent_note missing required key "
       "agentId"},
      {"repurpose_agent",
       {{"agentId", "a"}, {"name", 5}},
       "invalid args `name` for command `repurpose_agent`: invalid type: integer `5`, expected a string"},
      {"repurpose_agent",
       {{"agentId", "a"}, {"resetIdentity", "yes"}},
       "invalid args `resetIdentity` for command `repurpose_agent`: invalid type: string \"yes\", expected a boolean"},
      {"request_managed_bot_agent",
       {{"name", "n"}, {"roleSlugs", Json::array()}},
       "invalid args `suggestedUsername` for command `request_managed_bot_agent`: command request_managed_bot_agent "
       "missing required key suggestedUsername"},
      {"poll_inbox_events",
       {{"limit", -1}},
       "invalid args `limit` for command `poll_inbox_events`: invalid value: integer `-1`, expected u32"},
      {"poll_inbox_events",
       {{"limit", 5.5}},
       "invalid args `limit` for command `poll_inbox_events`: invalid type: floating point `5.5`, expected u32"},
      {"ack_desktop_notifications",
       {{"ids", {"a", 1}}},
       "invalid args `ids` for command `ack_desktop_notifications`: invalid type: integer `1`, expected a string"},
      {"submit_to_inbox",
       {{"payload", {{"payload", 1}, {"source", nullptr}}}},
       "invalid args `payload` for command `submit_to_inbox`: invalid type: null, expected a string"},
      {"submit_to_inbox",
       {{"payload", {{"intent", "x"}}}},
       "invalid args `payload` for command `submit_to_inbox`: missing field `payload`"},
      {"tasks_request",
       {{"args", {"GET"}}},
       "invalid args `args` for command `tasks_request`: invalid length 1, expected struct TasksRequestArgs with 3 "
       "elements"},
      {"tasks_request",
       {{"args", {{"path", "/app/tasks"}}}},
       "invalid args `args` for command `tasks_request`: missing field `method`"},
      {"track_analytics",
       {{"properties", Json::object()}},
       "invalid args `eventName` for command `track_analytics`: command track_analytics missing required key "
       "eventName"},
  };
  FakeService svc;
  Harness h(svc.base_url());
  // Each row runs first signed out, then signed in, and must give identical text both times. That
  // shows argument checking happens before the session is consulted.
  for (bool signed_in : {false, true}) {
    // Signs in without a token argument. Only the presence of a session matters here, because no
    // request may go out.
    if (signed_in) h.sign_in();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + (signed_in ? " signed in" : " signed out"));
      auto a = h.call(c.command, c.args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.text);
    }
  }
  // Covers both passes, since the service is not cleared between them.
  EXPECT_EQ(svc.request_count(), 0u);
}

// An identifier that is exactly "." or ".." is refused with its own text. This check runs only
// after the session check: the signed-out test expects reset_agent with ".." to answer
// not_authenticated.
TEST(WorkspaceRequests, DotIdentifiersAreRefusedBeforeSending) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  struct Case {
    std::string command;
    Json args;
    std::string id;
  };
  // Covers agentId, noteId and requestId path segments. A toolkitSlug of ".." in a query string is
  // sent normally in the request table.
  const std::vector<Case> cases = {
      {"reset_agent", {{"agentId", ".."}}, ".."},
      {"list_agent_notes", {{"agentId", "."}}, "."},
      {"delete_agent_note", {{"agentId", "a"}, {"noteId", ".."}}, ".."},
      {"poll_managed_bot_request", {{"requestId", "."}}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Invalid identifier: \"" + c.id + "\"");
  }
  // Checked before the final call, which is expected to send.
  EXPECT_EQ(svc.request_count(), 0u);
  // Dots inside a longer identifier are ordinary characters.
  h.call("reset_agent", {{"agentId", "..."}});
  // Three dots pass both the identifier check and encoding unchanged, so the target keeps "...".
  EXPECT_EQ(svc.last().target, "/app/team/agents/.../reset");
}

}  // namespace
}  // namespace pt::test
