// How each workspace command answers the service's replies, good and hostile.
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

// One scripted exchange: the command and its args, the route and the reply the fake service gives,
// and the expected ok flag and answer text. On success the answer text is the JSON text; on
// failure it is the error message.
struct ReplyCase {
  std::string command;
  Json args;
  std::string method;
  std::string path;  // the route to script
  int status;
  std::string body;
  bool ok;
  std::string answer;
};

const Json kAgent = {{"agentId", "a1"}};

// Builds depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]". The
// cases use it for replies nested deeper than the reply parser accepts.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A single service and signed-in harness serve the whole list. Each case scripts its route just
// before its call, so cases run in order and stay independent.
void run_cases(const std::vector<ReplyCase>& cases) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    // The body is cut to 80 characters so the deeply nested cases still give a readable trace.
    SCOPED_TRACE(c.command + " " + std::to_string(c.status) + " " + c.body.substr(0, 80));
    svc.on(c.method, c.path, ScriptedReply{c.status, c.body});
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST(WorkspaceReplies, AgentActions) {
  // Unit actions (reboot, repair, reset) answer null for any status from 200 through 299 without
  // reading the body; 300 already fails. A failure answers the error member when it is a string,
  // even an empty one, and the last value wins for a repeated key. Anything else (HTML, a number,
  // an array, no body, nesting too deep) gives the command's fixed message.
  const std::string reboot = "/app/team/agents/a1/instance/reboot", destroy = "/app/team/agents/a1/destroy";
  // Value actions (destroy, repurpose) pass a 2xx body on, re-serialised compact with keys sorted;
  // 18446744073709551615, the largest unsigned 64-bit value, stays exact. An empty, non-JSON or
  // too-deep body still succeeds, with null. A null error member counts as no error.
  run_cases({
      // unit-action: success never reads the body
      {"reboot_agent_instance", kAgent, "POST", reboot, 200, "not json", true, "null"},
      {"repair_agent", kAgent, "POST", "/app/team/agents/a1/repair", 204, "", true, "null"},
      {"reset_agent", kAgent, "POST", "/app/team/agents/a1/reset", 299, R"({"error":"x"})", true, "null"},
      {"reset_agent", kAgent, "POST", "/app/team/agents/a1/reset", 300, "", false, "Failed to reset agent"},
      {"reboot_agent_instance", kAgent, "POST", reboot, 409, R"({"error":"Instance busy"})", false, "Instance busy"},
      {"reboot_agent_instance", kAgent, "POST", reboot, 400, R"({"error":""})", false, ""},
      {"reboot_agent_instance", kAgent, "POST", reboot, 500, "<html>oops</html>", false, "Failed to reboot instance"},
      {"reboot_agent_instance", kAgent, "POST", reboot, 500, R"({"error":5})", false, "Failed to reboot instance"},
      {"reboot_agent_instance", kAgent, "POST", reboot, 500, R"(["error"])", false, "Failed to reboot instance"},
      {"reboot_agent_instance", kAgent, "POST", reboot, 404, "", false, "Failed to reboot instance"},
      {"repair_agent", kAgent, "POST", "/app/team/agents/a1/repair", 401, R"({"error":"expired","error":"late"})",
       false, "late"},
      {"repair_agent", kAgent, "POST", "/app/team/agents/a1/repair", 500, nested(300), false, "Failed to repair agent"},
      // value-action: the reply passed on, rewritten compact with sorted keys
      {"destroy_agent", kAgent, "POST", destroy, 200, R"( {"z":1, "a":{"d":[1,2.5],"c":null}} )", true,
       R"({"a":{"c":null,"d":[1,2.5]},"z":1})"},
      {"destroy_agent", kAgent, "POST", destroy, 200, "", true, "null"},
      {"destroy_agent", kAgent, "POST", destroy, 201, "<html/>", true, "null"},
      {"destroy_agent", kAgent, "POST", destroy, 200, nested(300), true, "null"},
      {"destroy_agent", kAgent, "POST", destroy, 200, R"({"a":1,"a":2})", true, R"({"a":2})"},
      {"destroy_agent", kAgent, "POST", destroy, 200, "18446744073709551615", true, "18446744073709551615"},
      {"destroy_agent", kAgent, "POST", destroy, 409, R"({"error":"Already gone"})", false, "Already gone"},
      {"destroy_agent", kAgent, "POST", destroy, 500, "", false, "Failed to destroy agent"},
      {"repurpose_agent", kAgent, "POST", "/app/team/agents/a1/repurpose", 200, R"([1,"x"])", true, R"([1,"x"])"},
      {"repurpose_agent", kAgent, "POST", "/app/team/agents/a1/repurpose", 422, R"({"error":null})", false,
       "Failed to repurpose agent"},
  });
}

TEST(WorkspaceReplies, Notes) {
  const std::string notes = "/app/team/agents/a1/notes";
  // The extra member appears only here. note_out is the same note without it, in the same key
  // order: elements are rebuilt field by field, not re-sorted.
  const std::string note = R"({"id":"n1","content":"Hi","created_at":"2025-01-01T00:00:00Z",)"
                           R"("created_by_email":"u@example.com","can_delete":false,"extra":1})";
  const std::string note_out = R"({"id":"n1","content":"Hi","created_at":"2025-01-01T00:00:00Z",)"
                               R"("created_by_email":"u@example.com","can_delete":false})";
  // A note may be an object or a five-element array in field order; missing fields become null.
  // The list is empty, yet still a success, when notes is missing, null or not an array, when the
  // top level is not an object, or when one element is bad. Bad means: no id, an id that is not a
  // string, a can_delete that is not a boolean, or a four-element array. Unparseable text,
  // trailing text or too-deep nesting gives the parse error; a non-2xx status gives "API error:
  // HTTP n". create and delete follow the unit-action rules with their own messages.
  run_cases({
      {"list_agent_notes", kAgent, "GET", notes, 200,
       R"({"notes":[)" + note + R"(,{"id":"n2"},["n3",null,null,null,true]]})", true,
       "[" + note_out + R"(,{"id":"n2","content":null,"created_at":null,"created_by_email":null,"can_delete":null},)" +
           R"({"id":"n3","content":null,"created_at":null,"created_by_email":null,"can_delete":true}])"},
      // No `ok` needed; a repeated key inside a parsed element keeps its last value.
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[{"id":"a","id":"b"}]})", true,
       R"([{"id":"b","content":null,"created_at":null,"created_by_email":null,"can_delete":null}])"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[]})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"ok":true})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":null})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":"n"})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"([{"notes":[]}])", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"(null)", true, "[]"},
      // One bad element empties the whole list.
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[{"id":"a"},{"content":"no id"}]})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[{"id":"a"},{"id":"b","can_delete":"true"}]})", true,
       "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[{"id":1}]})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[["a",null,null,null]]})", true, "[]"},
      {"list_agent_notes", kAgent, "GET", notes, 200, "", false, "Parse error: error decoding response body"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":[]} x)", false,
       "Parse error: error decoding response body"},
      {"list_agent_notes", kAgent, "GET", notes, 200, R"({"notes":)" + nested(200) + "}", false,
       "Parse error: error decoding response body"},
      {"list_agent_notes", kAgent, "GET", notes, 300, "", false, "API error: HTTP 300"},
      {"list_agent_notes", kAgent, "GET", notes, 404, "", false, "API error: HTTP 404"},
      {"create_agent_note", {{"agentId", "a1"}, {"text", "t"}}, "POST", notes, 201, "", true, "null"},
      {"create_agent_note",
       {{"agentId", "a1"}, {"text", "t"}},
       "POST",
       notes,
       400,
       R"({"error":"Too long"})",
       false,
       "Too long"},
      {"create_agent_note",
       {{"agentId", "a1"}, {"text", "t"}},
       "POST",
       notes,
       400,
       R"({"error":3})",
       false,
       "Failed to create note"},
      {"delete_agent_note", {{"agentId", "a1"}, {"noteId", "n1"}}, "DELETE", notes + "/n1", 200, "{}", true, "null"},
      {"delete_agent_note",
       {{"agentId", "a1"}, {"noteId", "n1"}},
       "DELETE",
       notes + "/n1",
       403,
       "denied",
       false,
       "Failed to delete note"},
  });
}

TEST(WorkspaceReplies, ManagedBots) {
  const Json req = {{"name", "Ria"}, {"suggestedUsername", "ria"}, {"roleSlugs", {"research"}}};
  const std::string path = "/app/managed-bots/requests";
  // Every refusal case is a 400 on the create route with the same request; only the body and the
  // expected text differ.
  auto refusal = [&](std::string body, std::string answer) {
    return ReplyCase{"request_managed_bot_agent", req, "POST", path, 400, std::move(body), false, std::move(answer)};
  };
  // On a 400, requires_telegram_link exactly true wins with TELEGRAM_REQUIRED. Next,
  // requires_quantity_confirmation true gives QUANTITY_CONFIRM:current:required. Each count is
  // used only when it is an integer that fits a signed 64-bit value; otherwise current falls back
  // to 0 and required to 1, so 3.0, "3", "4", 1e1 and 9223372036854775808 all fall back. Then a
  // string error, and otherwise "Failed to create agent". Unlike destroy, a poll body that is not
  // JSON fails with the parse error.
  run_cases({
      {"request_managed_bot_agent", req, "POST", path, 201,
       R"({"requestId":"r1","creationLink":"https://t.example/newbot","requires_telegram_link":true})", true,
       R"({"creationLink":"https://t.example/newbot","requestId":"r1","requires_telegram_link":true})"},
      {"request_managed_bot_agent", req, "POST", path, 200, "", true, "null"},
      refusal(R"({"requires_telegram_link":true,"requires_quantity_confirmation":true})", "TELEGRAM_REQUIRED"),
      refusal(R"({"requires_telegram_link":"true","requires_quantity_confirmation":true,"current_quantity":3})",
              "QUANTITY_CONFIRM:3:1"),
      refusal(R"({"requires_quantity_confirmation":true,"current_quantity":-2,"required_quantity":4})",
              "QUANTITY_CONFIRM:-2:4"),
      refusal(R"({"requires_quantity_confirmation":true,"current_quantity":3.0,"required_quantity":"4"})",
              "QUANTITY_CONFIRM:0:1"),
      refusal(R"({"requires_quantity_confirmation":true,"current_quantity":"3","required_quantity":1e1})",
              "QUANTITY_CONFIRM:0:1"),
      refusal(R"({"requires_quantity_confirmation":true,"current_quantity":9223372036854775807,)"
              R"("required_quantity":9223372036854775808})",
              "QUANTITY_CONFIRM:9223372036854775807:1"),
      refusal(R"({"requires_quantity_confirmation":true,"current_quantity":-9223372036854775808})",
              "QUANTITY_CONFIRM:-9223372036854775808:1"),
      refusal(R"({"requires_telegram_link":1,"requires_quantity_confirmation":null,"error":"Limit reached"})",
              "Limit reached"),
      refusal(R"({"error":""})", ""),
      refusal(R"({"error":null})", "Failed to create agent"),
      refusal(R"({"error":7})", "Failed to create agent"),
      refusal("Bad Gateway", "Failed to create agent"),
      refusal(R"([{"requires_telegram_link":true}])", "Failed to create agent"),
      {"poll_managed_bot_request",
       {{"requestId", "r1"}},
       "GET",
       path + "/r1",
       200,
       R"({"status":"completed","team_agent":{"id":"a9"},"error_message":null})",
       true,
       R"({"error_message":null,"status":"completed","team_agent":{"id":"a9"}})"},
      {"poll_managed_bot_request", {{"requestId", "r1"}}, "GET", path + "/r1", 200, "null", true, "null"},
      {"poll_managed_bot_request",
       {{"requestId", "r1"}},
       "GET",
       path + "/r1",
       200,
       "pending",
       false,
       "Parse error: error decoding response body"},
      {"poll_managed_bot_request", {{"requestId", "r1"}}, "GET", path + "/r1", 404, "{}", false, "API error: HTTP 404"},
  });
}

TEST(WorkspaceReplies, ConnectedApps) {
  const std::string toolkits = "/app/composio/toolkits";
  // The service's spelling: camelCase keys, with unknown members on both the toolkit and the
  // account.
  const std::string gmail =
      R"({"slug":"gmail","name":"Gmail","logo":"https://logos.example/gmail.svg","description":"Mail",)"
      R"("isConnected":true,"connectedAccounts":[{"id":"ca1","toolkitSlug":"gmail","toolkitName":"Gmail",)"
      R"("toolkitLogoUrl":"https://logos.example/gmail.svg","status":"active","connectedAt":"2025-01-01",)"
      R"("displayLabel":"me@example.com","extra":true}],"extra":1})";
  // The answer renames the keys to snake_case, keeps this field order and drops the unknown
  // members.
  const std::string gmail_out =
      R"({"slug":"gmail","name":"Gmail","logo":"https://logos.example/gmail.svg","description":"Mail",)"
      R"("is_connected":true,"connected_accounts":[{"id":"ca1","toolkit_slug":"gmail","toolkit_name":"Gmail",)"
      R"("toolkit_logo_url":"https://logos.example/gmail.svg","status":"active","connected_at":"2025-01-01",)"
      R"("display_label":"me@example.com"}]})";
  // Optional fields come out as null. isConnected and connectedAccounts are required, and are
  // given here.
  const std::string bare_out =
      R"({"slug":"s","name":null,"logo":null,"description":null,"is_connected":false,"connected_accounts":[]})";
  const Json slug = {{"toolkitSlug", "gmail"}};
  // Every list case is a 200 that must succeed; only the body and the expected answer differ.
  auto list = [&](std::string body, std::string answer) {
    return ReplyCase{"list_composio_toolkits", Json::object(), "GET", toolkits, 200, std::move(body), true,
                     std::move(answer)};
  };
  // A toolkit needs a string slug, a boolean isConnected and an array connectedAccounts, and an
  // account needs an id; either may be an object or an array in field order. Any bad element
  // empties the whole list, as do a toolkits value that is not an array and a top level that is
  // not an object. Toolkit details pass any JSON on with sorted keys. connect answers redirectUrl
  // as a JSON string, even an empty one, and ignores redirectUrl on an error status. disconnect
  // treats 204 with no body as success.
  run_cases({
      list(R"({"toolkits":[)" + gmail + R"(,{"slug":"s","isConnected":false,"connectedAccounts":[]}]})",
           "[" + gmail_out + "," + bare_out + "]"),
      list(R"({"toolkits":[["s",null,null,null,false,[["c1",null,null,null,null,null,"L"]]]]})",
           R"([{"slug":"s","name":null,"logo":null,"description":null,"is_connected":false,"connected_accounts":)"
           R"([{"id":"c1","toolkit_slug":null,"toolkit_name":null,"toolkit_logo_url":null,"status":null,)"
           R"("connected_at":null,"display_label":"L"}]}])"),
      // An account spelled the page's way lacks nothing required: its snake_case keys are unknown.
      list(R"({"toolkits":[{"slug":"s","isConnected":false,"connectedAccounts":[{"id":"c","toolkit_slug":"x"}]}]})",
           R"([{"slug":"s","name":null,"logo":null,"description":null,"is_connected":false,"connected_accounts":)"
           R"([{"id":"c","toolkit_slug":null,"toolkit_name":null,"toolkit_logo_url":null,"status":null,)"
           R"("connected_at":null,"display_label":null}]}])"),
      list(R"({"toolkits":[)" + gmail + R"(,{"slug":"s","is_connected":false,"connected_accounts":[]}]})", "[]"),
      list(R"({"toolkits":[)" + gmail + R"(,{"slug":"s","isConnected":false,"connectedAccounts":null}]})", "[]"),
      list(R"({"toolkits":[)" + gmail + R"(,{"slug":"s","isConnected":"true","connectedAccounts":[]}]})", "[]"),
      list(R"({"toolkits":[{"slug":"s","isConnected":true,"connectedAccounts":[{"status":"active"}]}]})", "[]"),
      list(R"({"toolkits":[{"slug":"s","isConnected":true,"connectedAccounts":{}}]})", "[]"),
      list(R"({"toolkits":[5]})", "[]"),
      list(R"({"toolkits":"gmail"})", "[]"),
      list(R"({"toolkits":null})", "[]"),
      list(R"({})", "[]"),
      list(R"([)" + gmail + "]", "[]"),
      {"list_composio_toolkits", Json::object(), "GET", toolkits, 200, "", false,
       "Parse error: error decoding response body"},
      {"list_composio_toolkits", Json::object(), "GET", toolkits, 500, "", false, "API error: HTTP 500"},
      {"get_composio_toolkit_details", slug, "GET", "/app/composio/toolkit-details", 200,
       R"({"tools":[{"name":"send","b":1,"a":2}],"slug":"gmail"})", true,
       R"({"slug":"gmail","tools":[{"a":2,"b":1,"name":"send"}]})"},
      {"get_composio_toolkit_details", slug, "GET", "/app/composio/toolkit-details", 200, "null", true, "null"},
      {"get_composio_toolkit_details", slug, "GET", "/app/composio/toolkit-details", 200, "[1]", true, "[1]"},
      {"get_composio_toolkit_details", slug, "GET", "/app/composio/toolkit-details", 200, "", false,
       "Parse error: error decoding response body"},
      {"get_composio_toolkit_details", slug, "GET", "/app/composio/toolkit-details", 300, "{}", false,
       "API error: HTTP 300"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200,
       R"({"redirectUrl":"https://connect.example/x?y=1"})", true, R"("https://connect.example/x?y=1")"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200, R"({"redirectUrl":""})", true, R"("")"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200, R"({})", false, "No redirect URL returned"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200, R"({"redirectUrl":null})", false,
       "No redirect URL returned"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200, R"({"redirectUrl":1})", false,
       "No redirect URL returned"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 200, "https://x", false,
       "No redirect URL returned"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 400, R"({"error":"Unknown toolkit"})", false,
       "Unknown toolkit"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 400, R"({"error":1})", false,
       "Failed to create connection link"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 400, R"({"redirectUrl":"https://x"})", false,
       "Failed to create connection link"},
      {"connect_composio_app", slug, "POST", "/app/composio/connect", 502, "<html/>", false,
       "Failed to create connection link"},
      {"disconnect_composio_app",
       {{"connectedAccountId", "ca1"}},
       "POST",
       "/app/composio/disconnect",
       204,
       "",
       true,
       "null"},
      {"disconnect_composio_app",
       {{"connectedAccountId", "ca1"}},
       "POST",
       "/app/composio/disconnect",
       404,
       R"({"error":"No such account"})",
       false,
       "No such account"},
      {"disconnect_composio_app",
       {{"connectedAccountId", "ca1"}},
       "POST",
       "/app/composio/disconnect",
       500,
       "",
       false,
       "Failed to disconnect app"},
  });
}

TEST(WorkspaceReplies, InboxAcknowledgementsAndFeeds) {
  const std::string event = R"({"event_id":"e1","type":"inbox_new","item_id":"i1","occurred_at":"t","title":"T",)"
                            R"("message":"M","source_url":"https://s.example","page_title":"P","more":1})";
  const std::string event_out = R"({"event_id":"e1","type":"inbox_new","item_id":"i1","occurred_at":"t",)"
                                R"("title":"T","message":"M","source_url":"https://s.example","page_title":"P"})";
  const std::string events = "/bridge/inbox/events", notifs = "/bridge/desktop/notifications/poll";
  // Poll replies need a boolean ok. Missing events give an empty array, and next_cursor keeps a
  // string value (even empty). A missing or null next_cursor falls back to server_time when that
  // is a string (the 299 case gives "t9"), or to "". An event needs event_id, type, occurred_at,
  // title and message; item_id, source_url and page_title become null when absent. One bad element
  // or a non-string cursor fails the whole reply, unlike notes and toolkits, which only empty the
  // list.
  auto poll = [&](int status, std::string body, bool ok, std::string answer) {
    return ReplyCase{"poll_inbox_events", Json::object(), "POST", events, status, std::move(body), ok,
                     std::move(answer)};
  };
  // The failure text for any reply that cannot be read as the expected record.
  const std::string decode = "Parse error: error decoding response body";
  // ack_inbox_item answers only {"ok":…}, read from an object or a one-element array. It needs ok
  // to be a boolean given once, and any non-2xx status fails even with a good body. Desktop
  // notifications need source and created_at, pass payload on with sorted keys and copy
  // server_time into next_cursor. Their ack passes any JSON through, but unlike unit actions an
  // empty 204 fails to parse.
  run_cases({
      {"ack_inbox_item",
       {{"itemId", "i1"}},
       "POST",
       "/bridge/inbox/ack",
       200,
       R"({"ok":false,"acked":1})",
       true,
       R"({"ok":false})"},
      {"ack_inbox_item", {{"itemId", "i1"}}, "POST", "/bridge/inbox/ack", 200, R"([true])", true, R"({"ok":true})"},
      {"ack_inbox_item", {{"itemId", "i1"}}, "POST", "/bridge/inbox/ack", 200, R"({"acked":1})", false, decode},
      {"ack_inbox_item", {{"itemId", "i1"}}, "POST", "/bridge/inbox/ack", 200, R"({"ok":"true"})", false, decode},
      {"ack_inbox_item",
       {{"itemId", "i1"}},
       "POST",
       "/bridge/inbox/ack",
       200,
       R"({"ok":true,"ok":true})",
       false,
       decode},
      {"ack_inbox_item",
       {{"itemId", "i1"}},
       "POST",
       "/bridge/inbox/ack",
       404,
       R"({"ok":true})",
       false,
       "API error: HTTP 404"},
      poll(200, R"({"ok":true,"events":[)" + event + R"(],"next_cursor":"c2","server_time":"t9"})", true,
           R"({"ok":true,"events":[)" + event_out + R"(],"next_cursor":"c2","server_time":"t9"})"),
      poll(200, R"({"ok":true})", true, R"({"ok":true,"events":[],"next_cursor":"","server_time":null})"),
      poll(299, R"({"ok":false,"next_cursor":null,"server_time":"t9"})", true,
           R"({"ok":false,"events":[],"next_cursor":"t9","server_time":"t9"})"),
      poll(200, R"({"ok":true,"next_cursor":"","server_time":"t9"})", true,
           R"({"ok":true,"events":[],"next_cursor":"","server_time":"t9"})"),
      poll(200, R"({"ok":true,"events":[{"event_id":"e","type":"x","occurred_at":"t","title":"T","message":"M"}]})",
           true,
           R"({"ok":true,"events":[{"event_id":"e","type":"x","item_id":null,"occurred_at":"t","title":"T",)"
           R"("message":"M","source_url":null,"page_title":null}],"next_cursor":"","server_time":null})"),
      poll(200, R"({"events":[]})", false, decode),
      poll(200,
           R"({"ok":true,"events":[)" + event + R"(,{"event_id":"e","type":"x","occurred_at":"t","message":"M"}]})",
           false, decode),
      poll(200, R"({"ok":true,"events":[)" + event + R"(,7]})", false, decode),
      // A key repeated anywhere in a reply read as a record fails it.
      poll(
          200,
          R"({"ok":true,"events":[{"event_id":"e","event_id":"f","type":"x","occurred_at":"t","title":"T","message":"M"}]})",
          false, decode),
      poll(200, R"({"ok":true,"events":null,"next_cursor":5})", false, decode),
      poll(200, "", false, decode),
      {"poll_desktop_notifications", Json::object(), "POST", notifs, 200,
       R"({"ok":true,"notifications":[{"id":"n1","type":"t","title":"T","message":"M","source":"s",)"
       R"("created_at":"c","payload":{"z":1,"a":[true]}},{"id":"n2","type":"t","title":"T","message":"M",)"
       R"("source":"s","created_at":"c","payload":null}],"server_time":"t1"})",
       true,
       R"({"ok":true,"notifications":[{"id":"n1","type":"t","title":"T","message":"M","payload":{"a":[true],"z":1},)"
       R"("source":"s","created_at":"c"},{"id":"n2","type":"t","title":"T","message":"M","payload":null,)"
       R"("source":"s","created_at":"c"}],"next_cursor":"t1","server_time":"t1"})"},
      {"poll_desktop_notifications", Json::object(), "POST", notifs, 200,
       R"({"ok":true,"notifications":[{"id":"n1","type":"t","title":"T","message":"M","created_at":"c"}]})", false,
       decode},
      {"ack_desktop_notifications",
       {{"ids", {"n1"}}},
       "POST",
       "/bridge/desktop/notifications/ack",
       200,
       R"({"ok":true,"acked":["n1"],"a":0})",
       true,
       R"({"a":0,"acked":["n1"],"ok":true})"},
      {"ack_desktop_notifications",
       {{"ids", {"n1"}}},
       "POST",
       "/bridge/desktop/notifications/ack",
       200,
       "null",
       true,
       "null"},
      {"ack_desktop_notifications",
       {{"ids", {"n1"}}},
       "POST",
       "/bridge/desktop/notifications/ack",
       204,
       "",
       false,
       decode},
      {"ack_desktop_notifications",
       {{"ids", {"n1"}}},
       "POST",
       "/bridge/desktop/notifications/ack",
       401,
       "{}",
       false,
       "API error: HTTP 401"},
  });
}

TEST(WorkspaceReplies, FeedFailuresCarryASnippetAndLogIt) {
  struct Case {
    std::string command;
    std::string path;
    std::string log;
    int status;
    std::string body;
    std::string content_type;
    std::string snippet;
  };
  // Both strings sit right at the snippet limit. c160 is 160 characters and passes whole, and one
  // more character turns the tail into "...". two_byte is 160 two-byte characters (320 bytes) and
  // also passes whole, so the limit counts characters, not bytes.
  const std::string c160(160, 'x'), two_byte = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "\xC3\xA9";
    return s;
  }();
  // An empty body becomes "empty response body". An invalid byte becomes the UTF-8 replacement
  // sequence. A body in a charset named by the content type is converted to UTF-8 before it is
  // cut, with undecodable bytes replaced the same way. A JSON body is quoted as text, not
  // re-serialised.
  const std::vector<Case> cases = {
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 500, "", "text/plain", "empty response body"},
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 502, c160, "text/plain", c160},
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 502, c160 + "y", "text/plain", c160 + "..."},
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 502, two_byte, "text/plain", two_byte},
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 502, two_byte + "z", "text/plain",
       two_byte + "..."},
      {"poll_inbox_events", "/bridge/inbox/events", "Inbox events poll failed", 401, "bad \xFF byte", "text/plain",
       "bad \xEF\xBF\xBD byte"},
      {"poll_inbox_events", "/bridge/inbox/events", "Inbox events poll failed", 300, "caf\xE9",
       "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"poll_desktop_notifications", "/bridge/desktop/notifications/poll", "Desktop notifications poll failed", 300,
       std::string("h\0i\0\x3d\xd8\x00\xde!", 9), "text/plain; charset=\"UTF-16LE\"", "hi\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"poll_inbox_events", "/bridge/inbox/events", "Inbox events poll failed", 500, "\x83\x47\x83\x89\x81\x5B",
       "text/plain; charset=shift_jis", "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC"},
      {"list_inbox_items", "/bridge/inbox/list", "Inbox list failed", 503, "\xEE\xF8\xE8\xE1\xEA\xE0",
       "text/html; charset=windows-1251", "\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},
      {"poll_desktop_notifications", "/bridge/desktop/notifications/poll", "Desktop notifications poll failed", 403,
       R"({"error":"forbidden"})", "application/json", R"({"error":"forbidden"})"},
  };
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status));
    LogCapture log;
    // The third ScriptedReply field sets the reply's content type, which decides the charset used
    // to decode the body.
    svc.on("POST", c.path, ScriptedReply{c.status, c.body, c.content_type});
    auto a = h.call(c.command);
    EXPECT_FALSE(a.ok);
    // The caller gets the status and the snippet in parentheses.
    EXPECT_EQ(a.text, "API error: HTTP " + std::to_string(c.status) + " (" + c.snippet + ")");
    // The same snippet is logged at ERROR with the command's own label and the status.
    EXPECT_NE(log.text().find("ERROR plumtrax_desktop] " + c.log + " (" + std::to_string(c.status) + "): " + c.snippet +
                              "\n"),
              std::string::npos)
        << log.text();
  }
}

// Every log line that carries a reply's text keeps it on that line: a reply holding a line
// break and a line in the log's layout forges nothing, and terminal escapes do not pass.
TEST(WorkspaceReplies, RepliesCannotForgeLogLines) {
  // The forged text holds a line break followed by a line in the log's layout, a carriage return,
  // terminal escape sequences and a two-byte control character.
  const std::string forged =
      "down\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] Session cleared\r\x1b]0;owned\x07\xC2\x9B"
      "2J";
  const std::string escaped =
      "down\\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] Session cleared\\r\\u{1b}]0;owned\\u{7}\\u{9b}2J";
  struct Case {
    std::string command;
    Json args;
    std::string path;
    ScriptedReply reply;
    std::string line;
  };
  // A minimal submission; the inbox route decides the outcome.
  const Json submit = {{"payload", {{"payload", "x"}}}};
  const std::vector<Case> cases = {
      {"list_inbox_items", Json::object(), "/bridge/inbox/list", {500, forged}, "Inbox list failed (500): " + escaped},
      {"poll_inbox_events",
       Json::object(),
       "/bridge/inbox/events",
       {502, forged},
       "Inbox events poll failed (502): " + escaped},
      {"poll_desktop_notifications",
       Json::object(),
       "/bridge/desktop/notifications/poll",
       {503, forged},
       "Desktop notifications poll failed (503): " + escaped},
      {"submit_to_inbox", submit, "/bridge/inbox", {500, forged}, "Inbox submit failed (500): " + escaped},
      {"submit_to_inbox",
       submit,
       "/bridge/inbox",
       {201, R"({"ok":true,"id":)" + json_quote(forged) + "}"},
       "Inbox item created: id=" + escaped},
  };
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.reply.status));
    LogCapture log;
    svc.on("POST", c.path, c.reply);
    h.call(c.command, c.args);
    const std::string text = log.text();
    // The whole escaped text must sit on the expected line, ended by a single newline.
    EXPECT_NE(text.find("plumtrax_desktop] " + c.line + "\n"), std::string::npos) << text;
    // No log line starts with the forged prefix.
    EXPECT_EQ(text.find("\n[1999"), std::string::npos) << text;
    // No raw carriage return, escape or bell byte reaches the log.
    EXPECT_EQ(text.find_first_of("\r\x1b\x07"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  }
  // The caller still gets the reply's own text.
  svc.on("POST", "/bridge/inbox/list", ScriptedReply{500, "a\nb"});
  // Escaping applies only to the log; the answer text keeps the raw line break.
  EXPECT_EQ(h.call("list_inbox_items").text, "API error: HTTP 500 (a\nb)");
}

TEST(WorkspaceReplies, InboxListCountsPendingItemsIntoAgentUnread) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  // Builds an item with an unsorted payload; only id and status vary.
  auto item = [](std::string id, std::string status) {
    return R"({"id":")" + id + R"(","payload":{"b":1,"a":2},"status":")" + status + R"(","created_at":"c"})";
  };
  // Only a status exactly equal to "pending" is counted; "Pending" and "pending " are not. 4
  // items, 1 counted.
  svc.on("POST", "/bridge/inbox/list",
         ScriptedReply{200, R"({"ok":true,"items":[)" + item("1", "pending") + "," + item("2", "done") + "," +
                                item("3", "Pending") + "," + item("4", "pending ") + "]}"});
  auto a = h.call("list_inbox_items");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json().size(), 4u);
  // 155 characters cover the first item: absent optional fields come out as null and the payload's
  // keys are sorted.
  EXPECT_EQ(a.text.substr(0, 155),
            R"([{"id":"1","source_url":null,"page_title":null,"selected_text":null,"intent":null,)"
            R"("payload":{"a":2,"b":1},"tags":null,"status":"pending","created_at":"c"},)");
  EXPECT_EQ(h.state.agent_unread.get(), 1u);

  // Any failure leaves the count as it was.
  h.state.agent_unread.set(7);
  // Failures: a server error, no ok member, an item without payload, and an item with a numeric
  // payload and no created_at. Each leaves the count at 7.
  for (auto reply : {ScriptedReply{500, "down"}, ScriptedReply{200, R"({"items":[]})"},
                     ScriptedReply{200, R"({"ok":true,"items":[{"id":"x","status":"pending","created_at":"c"}]})"},
                     ScriptedReply{200, R"({"ok":true,"items":[{"id":"x","payload":1,"status":"pending"}]})"}}) {
    svc.on("POST", "/bridge/inbox/list", reply);
    auto f = h.call("list_inbox_items");
    EXPECT_FALSE(f.ok) << reply.body;
    EXPECT_EQ(h.state.agent_unread.get(), 7u);
  }

  // A readable reply without items sets it to 0.
  svc.on("POST", "/bridge/inbox/list", ScriptedReply{200, R"({"ok":true,"items":null})"});
  auto empty = h.call("list_inbox_items");
  EXPECT_EQ(empty.text, "[]");
  EXPECT_EQ(h.state.agent_unread.get(), 0u);
}

TEST(WorkspaceReplies, SubmitToInbox) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  // The source URL holds a quote, a backslash, a line break and a control byte, to show how the
  // "Submitting" line quotes it.
  const Json args = {{"payload", {{"payload", "x"}, {"source_url", "https://a.example/\"q\"\\\n\x01"}}}};
  const std::string submitting =
      "INFO  plumtrax_desktop] Submitting to agent inbox: Some(\"https://a.example/\\\"q\\\"\\\\\\n\\u{1}\")\n";
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string answer;
    std::string log;     // a line that must be written ("" for none)
    std::string no_log;  // a text that must not be written
  };
  // A 2xx with a boolean ok answers ok, id and created_at; a missing or null id is logged as id=?.
  // A reply without ok fails to parse and logs no creation. 401 and 403 become not_authenticated
  // without a failure log. Any other status answers "Server error: HTTP n" and logs the whole
  // body; the 200-character body is not cut, unlike the 160-character feed snippets.
  const std::vector<Case> cases = {
      {201, R"({"ok":true,"id":"item-9","created_at":"2025-01-01","x":1})", true,
       R"({"ok":true,"id":"item-9","created_at":"2025-01-01"})", "Inbox item created: id=item-9\n", "Inbox submit"},
      {299, R"({"ok":true,"id":null})", true, R"({"ok":true,"id":null,"created_at":null})",
       "Inbox item created: id=?\n", ""},
      {200, R"({"ok":false})", true, R"({"ok":false,"id":null,"created_at":null})", "Inbox item created: id=?\n", ""},
      {201, "", false, "Parse error: error decoding response body", "", "Inbox item created"},
      {200, R"({"id":"x"})", false, "Parse error: error decoding response body", "", "Inbox item created"},
      {401, R"({"error":"expired"})", false, "not_authenticated", "", "Inbox submit failed"},
      {403, "", false, "not_authenticated", "", "Inbox submit failed"},
      {400, R"({"error":"bad payload"})", false, "Server error: HTTP 400",
       "ERROR plumtrax_desktop] Inbox submit failed (400): {\"error\":\"bad payload\"}\n", ""},
      {300, "", false, "Server error: HTTP 300", "Inbox submit failed (300): \n", ""},
      {404, std::string(200, 'z'), false, "Server error: HTTP 404",
       "Inbox submit failed (404): " + std::string(200, 'z') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    svc.on("POST", "/bridge/inbox", ScriptedReply{c.status, c.body});
    auto a = h.call("submit_to_inbox", args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
    std::string text = log.text();
    EXPECT_NE(text.find(submitting), std::string::npos) << text;
    if (!c.log.empty()) {
      EXPECT_NE(text.find(c.log), std::string::npos) << text;
    }
    if (!c.no_log.empty()) {
      EXPECT_EQ(text.find(c.no_log), std::string::npos) << text;
    }
  }

  // Signed out: nothing is logged at all.
  h.state.session_token.set(std::nullopt);
  LogCapture log;
  h.call("submit_to_inbox", args);
  // Signed out, not even the "Submitting" line is written.
  EXPECT_EQ(log.text(), "");
}

TEST(WorkspaceReplies, ProxiesAnswerEveryStatusWithTheBodyAsJson) {
  struct Case {
    std::string command;
    std::string path;
    ScriptedReply reply;
    std::string answer;
  };
  // Every status succeeds, and the answer carries it as status with the body as json, keys sorted.
  // An empty, non-JSON or too-deep body gives {}, a literal null stays null, and for a repeated
  // key the last value wins.
  const std::vector<Case> cases = {
      {"tasks_request",
       "/app/tasks",
       {200, R"({"tasks":[{"id":"t1","b":1,"a":0}]})"},
       R"({"status":200,"json":{"tasks":[{"a":0,"b":1,"id":"t1"}]}})"},
      {"tasks_request",
       "/app/tasks/x",
       {404, R"({"error":"No such task"})"},
       R"({"status":404,"json":{"error":"No such task"}})"},
      {"tasks_request", "/app/tasks/x", {500, ""}, R"({"status":500,"json":{}})"},
      {"tasks_request", "/app/tasks/x", {204, ""}, R"({"status":204,"json":{}})"},
      {"tasks_request", "/app/tasks/x", {502, "<html>Bad Gateway</html>", "text/html"}, R"({"status":502,"json":{}})"},
      {"tasks_request", "/app/tasks/x", {200, "null"}, R"({"status":200,"json":null})"},
      {"tasks_request", "/app/tasks/x", {200, R"({"a":1,"a":2})"}, R"({"status":200,"json":{"a":2}})"},
      {"tasks_request", "/app/tasks/x", {200, nested(1000)}, R"({"status":200,"json":{}})"},
      {"tasks_request",
       "/app/tasks/x",
       {200, R"({"tasks":[1,2,3,4,5,6]})", "application/json", {}, {}, {}, true},
       R"({"status":200,"json":{}})"},
      {"quick_chat_request",
       "/app/quick-chat",
       {201, R"({"reply":"Hello","conversationId":"c1"})"},
       R"({"status":201,"json":{"conversationId":"c1","reply":"Hello"}})"},
      {"quick_chat_request", "/app/quick-chat", {302, ""}, R"({"status":302,"json":{}})"},
  };
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.reply.status));
    // Each route is scripted for GET, and the call below always sends GET with the same path.
    svc.on("GET", c.path, c.reply);
    auto a = h.call(c.command, {{"args", {{"method", "GET"}, {"path", c.path}}}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST(WorkspaceReplies, ProxiesRefuseBadPathsAndMethodsWithoutSending) {
  struct Case {
    std::string command;
    std::string method;
    std::string path;
    std::string text;
  };
  const std::string parent = "Refusing to proxy path with parent-directory segments";
  const std::string non_tasks = "Refusing to proxy non-tasks path", non_chat = "Refusing to proxy non-quick-chat path";
  // A path must start with the proxy's own prefix, compared case-sensitively and with no trimming.
  // A "." or ".." segment is refused in every spelling tried: percent-encoded in either case,
  // followed by ";", split by a backslash, or built from an encoded slash. The method is
  // uppercased with full case folding and then checked against each proxy's own set: tasks refuses
  // PATCH, while quick chat refuses PUT and DELETE. A spelling whose uppercase gets longer shows
  // that longer form in the refusal.
  const std::vector<Case> cases = {
      {"tasks_request", "GET", "/app/taskss", non_tasks},
      {"tasks_request", "GET", "/app/tasks#x", non_tasks},
      {"tasks_request", "GET", "/APP/TASKS", non_tasks},
      {"tasks_request", "GET", "app/tasks", non_tasks},
      {"tasks_request", "GET", " /app/tasks", non_tasks},
      {"tasks_request", "GET", "/app/task", non_tasks},
      {"tasks_request", "GET", "/app/quick-chat", non_tasks},
      {"quick_chat_request", "GET", "/app/quick-chats", non_chat},
      {"quick_chat_request", "GET", "/app/tasks", non_chat},
      {"tasks_request", "GET", "/app/tasks/../admin", parent},
      {"tasks_request", "GET", "/app/tasks/..", parent},
      {"tasks_request", "GET", "/app/tasks/.../x", parent},
      {"tasks_request", "GET", "/app/tasks/x%2F..%2F..%2Fteam/agents", parent},
      {"tasks_request", "GET", "/app/tasks/%2e%2e/admin", parent},
      {"tasks_request", "GET", "/app/tasks/%2E%2e", parent},
      {"tasks_request", "GET", "/app/tasks/.%2e;x/admin", parent},
      {"tasks_request", "GET", "/app/tasks/..;x/admin", parent},
      {"tasks_request", "GET", "/app/tasks/.%2E/x", parent},
      {"tasks_request", "GET", "/app/tasks/%2e./x", parent},
      {"tasks_request", "GET", "/app/tasks/./x", parent},
      {"tasks_request", "GET", "/app/tasks/%2e/x", parent},
      {"tasks_request", "GET", "/app/tasks/%2E", parent},
      {"tasks_request", "GET", "/app/tasks/a\\..\\b", parent},
      {"tasks_request", "GET", "/app/tasks/a%5c..%5Cb", parent},
      {"quick_chat_request", "POST", "/app/quick-chat/%2e%2E", parent},
      {"tasks_request", "patch", "/app/tasks/t1", "Unsupported method: PATCH"},
      {"tasks_request", "PATCH", "/app/tasks/t1", "Unsupported method: PATCH"},
      {"tasks_request", " GET", "/app/tasks", "Unsupported method:  GET"},
      {"tasks_request", "GET ", "/app/tasks", "Unsupported method: GET "},
      {"tasks_request", "", "/app/tasks", "Unsupported method: "},
      {"tasks_request", "trace", "/app/tasks", "Unsupported method: TRACE"},
      {"tasks_request",
       "stra\xC3\x9F"
       "e",
       "/app/tasks", "Unsupported method: STRASSE"},
      {"quick_chat_request", "PUT", "/app/quick-chat", "Unsupported method: PUT"},
      {"quick_chat_request", "delete", "/app/quick-chat", "Unsupported method: DELETE"},
      // The path is judged before the method.
      {"tasks_request", "TRACE", "/etc/passwd", non_tasks},
  };
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.method + " " + c.path);
    auto a = h.call(c.command, {{"args", {{"method", c.method}, {"path", c.path}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }
  // No refused call sent a request to the service.
  EXPECT_EQ(svc.request_count(), 0u);

  // Admitted, with their method as sent.
  struct Admitted {
    std::string command, method, path, sent;
  };
  // A lowercase or mixed-case method is sent uppercased. A non-ASCII spelling that uppercases to
  // POST is admitted and sent as POST. Two dots inside a segment (a..b) are not a parent segment,
  // and the query is not inspected.
  const std::vector<Admitted> admitted = {
      {"tasks_request", "get", "/app/tasks/", "GET"},
      {"tasks_request", "Get", "/app/tasks?", "GET"},
      {"tasks_request", "delete", "/app/tasks/t1", "DELETE"},
      {"tasks_request", "po\xC5\xBFt", "/app/tasks/a..b?q=x..y", "POST"},
      {"quick_chat_request", "patch", "/app/quick-chat/conversations/c1", "PATCH"},
      {"quick_chat_request", "GET", "/app/quick-chat?x=%2e", "GET"},
      // The query is the service's business: a search for C:\temp, a tag with a backslash.
      {"tasks_request", "GET", "/app/tasks?q=C%3A%5Ctemp&tag=a%5Cb", "GET"},
      {"tasks_request", "GET", "/app/tasks?next=/..x&q=%2E%2E", "GET"},
  };
  for (const auto& c : admitted) {
    SCOPED_TRACE(c.command + " " + c.method + " " + c.path);
    // Clearing the recorded requests makes the count below cover only this call.
    svc.clear();
    auto a = h.call(c.command, {{"args", {{"method", c.method}, {"path", c.path}}}});
    EXPECT_TRUE(a.ok) << a.text;
    ASSERT_EQ(svc.request_count(), 1u);
    EXPECT_EQ(svc.last().method, c.sent);
    // The target goes out exactly as given, query included.
    EXPECT_EQ(svc.last().target, c.path);
  }
}

TEST(WorkspaceReplies, TrackAnalyticsIgnoresEveryReply) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  // Whatever the reply, analytics answers null with success and writes nothing to the log.
  for (auto reply :
       {ScriptedReply{200, "{}"}, ScriptedReply{500, "down"}, ScriptedReply{200, "not json"}, ScriptedReply{401, ""}}) {
    svc.on("POST", "/app/analytics/track", reply);
    LogCapture log;
    auto a = h.call("track_analytics", {{"eventName", "chat_opened"}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace pt::test
