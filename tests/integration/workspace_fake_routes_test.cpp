// The fake service's default routes answer every workspace command the way the page expects.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "fake_service.hpp"
#include "support/harness.hpp"
#include "support/http_wait.hpp"

namespace pt::test {
namespace {

// Wraps method, path and an optional body into the args object that tasks_request and
// quick_chat_request take. A null body is left out rather than sent as null.
Json tasks_args(const std::string& method, const std::string& path, Json body = nullptr) {
  Json args = {{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = std::move(body);
  return {{"args", args}};
}

// The test checks only that each command succeeds against install_default_routes, plus the status
// each proxy reports. WorkspaceRoutes checks the data itself.
TEST(WorkspaceFakeRoutes, EveryCommandSucceedsAgainstTheDefaultRoutes) {
  FakeService svc;
  install_default_routes(svc);
  Harness h(svc.base_url());
  h.sign_in("access-1");
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_team_agents", Json::object()},
      {"reboot_agent_instance", {{"agentId", "agent-1"}}},
      {"repair_agent", {{"agentId", "agent-1"}}},
      {"reset_agent", {{"agentId", "agent-1"}}},
      {"repurpose_agent", {{"agentId", "agent-1"}, {"name", "Researcher"}}},
      {"list_agent_notes", {{"agentId", "agent-1"}}},
      {"create_agent_note", {{"agentId", "agent-1"}, {"text", "Cite sources"}}},
      {"request_managed_bot_agent", {{"name", "Scout"}, {"suggestedUsername", "scout_bot"}, {"roleSlugs", {"sales"}}}},
      {"list_composio_toolkits", Json::object()},
      {"get_composio_toolkit_details", {{"toolkitSlug", "gmail"}}},
      {"connect_composio_app", {{"toolkitSlug", "slack"}}},
      {"submit_to_inbox",
       {{"payload",
         {{"selected_text", "Summarise"}, {"intent", "desktop-quick-task"}, {"payload", {{"text", "Summarise"}}}}}}},
      {"list_inbox_items", Json::object()},
      {"poll_inbox_events", {{"limit", 100}}},
      {"poll_desktop_notifications", Json::object()},
      {"ack_desktop_notifications", {{"ids", {"nt-1"}}}},
      {"tasks_request", tasks_args("GET", "/app/tasks")},
      {"tasks_request", tasks_args("GET", "/app/tasks/meta")},
      {"quick_chat_request", tasks_args("GET", "/app/quick-chat/conversations")},
      {"track_analytics", {{"eventName", "desktop_app_opened"}}},
  };
  // SCOPED_TRACE tags every failure inside the loop with the command name.
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto a = h.call(command, args);
    EXPECT_TRUE(a.ok) << a.text;
    // A proxy command succeeds even when the service answers with an error status, carrying that
    // status inside its answer, so ok alone would not catch a missing route.
    if (command == "tasks_request" || command == "quick_chat_request") {
      EXPECT_EQ(a.json()["status"], 200) << a.text;
    }
  }
  // The page's own routes share the agent prefix; the notes still keep what was added.
  EXPECT_EQ(h.call("list_agent_notes", {{"agentId", "agent-1"}}).json().size(), 3u);
}

// Each test gets a fresh fake service with the workspace routes installed, and a harness that is
// already signed in.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  // h is built from svc.base_url() in the initializer list. This works only because svc is
  // declared before h, and members are constructed in declaration order.
  WorkspaceRoutes() : h(svc.base_url()) {
    install_workspace_routes(svc);
    h.sign_in();
  }
  // Calls a command, records a test failure if it did not succeed, and returns the parsed answer,
  // or a null Json when it failed.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto a = h.call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    return a.ok ? a.json() : Json();
  }
  FakeService svc;
  Harness h;
};

TEST_F(WorkspaceRoutes, AgentsNotesAndManagedBotsKeepState) {
  EXPECT_EQ(ok("list_team_agents").size(), 3u);
  // agent-1 starts with two notes.
  EXPECT_EQ(ok("list_agent_notes", {{"agentId", "agent-1"}}).size(), 2u);
  ok("create_agent_note", {{"agentId", "agent-1"}, {"text", "Prefers short answers"}});
  auto notes = ok("list_agent_notes", {{"agentId", "agent-1"}});
  ASSERT_EQ(notes.size(), 3u);
  // A new note comes first in the list.
  EXPECT_EQ(notes[0]["content"], "Prefers short answers");
  ok("delete_agent_note", {{"agentId", "agent-1"}, {"noteId", notes[0]["id"]}});
  EXPECT_EQ(ok("list_agent_notes", {{"agentId", "agent-1"}}).size(), 2u);
  // The service's refusal text comes back unchanged as the answer text.
  EXPECT_EQ(h.call("delete_agent_note", {{"agentId", "agent-1"}, {"noteId", "note-2"}}).text,
            "You cannot delete this note");
  EXPECT_EQ(h.call("create_agent_note", {{"agentId", "agent-1"}, {"text", ""}}).text, "Note content is required");
  EXPECT_EQ(h.call("reset_agent", {{"agentId", "nobody"}}).text, "Agent not found");

  // The leading @ is stripped: the completed poll below reports bot_username as scout_bot.
  auto request = ok("request_managed_bot_agent",
                    {{"name", "Scout"}, {"suggestedUsername", "@scout_bot"}, {"roleSlugs", {"sales"}}});
  ASSERT_TRUE(request["requestId"].is_string());
  // The creation link points at the fake service itself.
  EXPECT_EQ(request["creationLink"].get<std::string>().rfind(svc.base_url(), 0), 0u);
  auto poll = ok("poll_managed_bot_request", {{"requestId", request["requestId"]}});
  EXPECT_EQ(poll["status"], "completed");
  EXPECT_EQ(poll["team_agent"]["bot_username"], "scout_bot");
  // The completed request adds a fourth agent to the three seeded ones.
  EXPECT_EQ(ok("list_team_agents").size(), 4u);
  EXPECT_EQ(h.call("poll_managed_bot_request", {{"requestId", "nope"}}).text, "API error: HTTP 404");

  // A fifth agent must be confirmed.
  auto more =
      ok("request_managed_bot_agent", {{"name", "Five"}, {"suggestedUsername", "five"}, {"roleSlugs", Json::array()}});
  // Completing Five brings the team to five agents.
  ok("poll_managed_bot_request", {{"requestId", more["requestId"]}});
  auto refused = h.call("request_managed_bot_agent",
                        {{"name", "Six"}, {"suggestedUsername", "six"}, {"roleSlugs", Json::array()}});
  // The refusal reads QUANTITY_CONFIRM:current:required, here 5 agents now and 6 after the
  // request. It is accepted once confirmQuantityIncrease is sent.
  EXPECT_EQ(refused.text, "QUANTITY_CONFIRM:5:6");
  ok("request_managed_bot_agent",
     {{"name", "Six"}, {"suggestedUsername", "six"}, {"roleSlugs", Json::array()}, {"confirmQuantityIncrease", true}});

  ok("repurpose_agent", {{"agentId", "agent-2"}, {"name", "Closer"}});
  ok("destroy_agent", {{"agentId", "agent-3"}});
  auto agents = ok("list_team_agents");
  // agents[1] is agent-2, renamed in place, so the list keeps its order.
  EXPECT_EQ(agents[1]["display_name"], "Closer");
  for (const auto& a : agents) EXPECT_NE(a["id"], "agent-3");
}

TEST_F(WorkspaceRoutes, ConnectingAnAppFinishesInTheBrowser) {
  auto toolkits = ok("list_composio_toolkits");
  // Index 1 is slack, which starts disconnected.
  ASSERT_GE(toolkits.size(), 3u);
  for (const auto& t : toolkits) EXPECT_EQ(t["logo"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(toolkits[1]["slug"], "slack");
  EXPECT_FALSE(toolkits[1]["is_connected"]);
  auto url = ok("connect_composio_app", {{"toolkitSlug", "slack"}});
  // What the browser does with the link.
  HttpRequest visit;
  // Fetching the returned link with a plain HTTP request is what completes the connection in the
  // fake service.
  visit.url = url.get<std::string>();
  auto page = test::send_and_wait(visit);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(page));
  EXPECT_EQ(std::get<HttpResponse>(page).status, 200);
  toolkits = ok("list_composio_toolkits");
  EXPECT_TRUE(toolkits[1]["is_connected"]);
  // The account id comes from the refreshed list and is used to disconnect.
  auto account = toolkits[1]["connected_accounts"][0]["id"];
  ok("disconnect_composio_app", {{"connectedAccountId", account}});
  EXPECT_FALSE(ok("list_composio_toolkits")[1]["is_connected"]);
  // A second disconnect of the same account is refused with the service's own text.
  EXPECT_EQ(h.call("disconnect_composio_app", {{"connectedAccountId", account}}).text, "Connected account not found");
  EXPECT_EQ(h.call("connect_composio_app", {{"toolkitSlug", "nope"}}).text, "Unknown toolkit");
  EXPECT_EQ(ok("get_composio_toolkit_details", {{"toolkitSlug", "gmail"}})["toolkit"]["slug"], "gmail");
}

TEST_F(WorkspaceRoutes, InboxAndFeedsFollowSubmissionsAndAcknowledgements) {
  // Listing the inbox also sets agent_unread in shared state; both seeded items count here.
  EXPECT_EQ(ok("list_inbox_items").size(), 2u);
  EXPECT_EQ(h.state.agent_unread.get(), 2u);
  // A poll without a cursor returns the one event so far, plus a next_cursor to resume from.
  auto first = ok("poll_inbox_events");
  ASSERT_EQ(first["events"].size(), 1u);
  auto created =
      ok("submit_to_inbox",
         {{"payload", {{"selected_text", "Plan the offsite"}, {"payload", {{"text", "Plan the offsite"}}}}}});
  ASSERT_TRUE(created["id"].is_string());
  // The submission shows up as an inbox_new event after the earlier cursor.
  auto next = ok("poll_inbox_events", {{"cursor", first["next_cursor"]}});
  ASSERT_EQ(next["events"].size(), 1u);
  EXPECT_EQ(next["events"][0]["type"], "inbox_new");
  EXPECT_EQ(next["events"][0]["item_id"], created["id"]);
  // Nothing new comes after the latest cursor.
  EXPECT_EQ(ok("poll_inbox_events", {{"cursor", next["next_cursor"]}})["events"].size(), 0u);
  // Acknowledging keeps the item in the list (still 2) and adds an inbox_completed event after
  // that cursor.
  ok("ack_inbox_item", {{"itemId", created["id"]}});
  EXPECT_EQ(ok("list_inbox_items").size(), 2u);
  EXPECT_EQ(ok("poll_inbox_events", {{"cursor", next["next_cursor"]}})["events"][0]["type"], "inbox_completed");

  auto notes = ok("poll_desktop_notifications");
  ASSERT_EQ(notes["notifications"].size(), 1u);
  // Acknowledged notifications are not returned by later polls.
  ok("ack_desktop_notifications", {{"ids", {notes["notifications"][0]["id"]}}});
  EXPECT_EQ(ok("poll_desktop_notifications")["notifications"].size(), 0u);
}

TEST_F(WorkspaceRoutes, TasksBoardAndQuickChat) {
  auto board = ok("tasks_request", tasks_args("GET", "/app/tasks"))["json"]["tasks"];
  // The board is seeded with four tasks. The filter queries below each match one of them.
  ASSERT_EQ(board.size(), 4u);
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks?tag=sales"))["json"]["tasks"].size(), 1u);
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks?q=acme"))["json"]["tasks"].size(), 1u);
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks?assigneeAgentId=agent-1"))["json"]["tasks"].size(), 1u);
  auto meta = ok("tasks_request", tasks_args("GET", "/app/tasks/meta"))["json"];
  EXPECT_EQ(meta["agents"].size(), 3u);
  EXPECT_FALSE(meta["tags"].empty());

  auto created = ok("tasks_request", tasks_args("POST", "/app/tasks",
                                                {{"title", "Write brief"},
                                                 {"description", ""},
                                                 {"status", "todo"},
                                                 {"tags", {"ops"}},
                                                 {"assigneeAgentId", nullptr},
                                                 {"assigneeUserId", "user-1"}}));
  // The service's 201 comes back inside a successful answer, as does the 400 for an empty title
  // below.
  EXPECT_EQ(created["status"], 201);
  std::string id = created["json"]["task"]["id"];
  EXPECT_EQ(ok("tasks_request", tasks_args("POST", "/app/tasks", {{"title", ""}}))["status"], 400);
  ok("tasks_request", tasks_args("POST", "/app/tasks/" + id + "/move", {{"status", "doing"}}));
  ok("tasks_request", tasks_args("POST", "/app/tasks/" + id + "/reorder", {{"position", 500}}));
  ok("tasks_request", tasks_args("PUT", "/app/tasks/" + id, {{"title", "Write the brief"}}));
  auto task = ok("tasks_request", tasks_args("GET", "/app/tasks/" + id))["json"]["task"];
  EXPECT_EQ(task["title"], "Write the brief");
  EXPECT_EQ(task["status"], "doing");
  ok("tasks_request", tasks_args("POST", "/app/tasks/" + id + "/comments", {{"body", "On it"}}));
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks/" + id + "/comments"))["json"]["comments"].size(), 1u);
  // Clearing the ops tag deletes just the task created above, which is then gone (404).
  EXPECT_EQ(ok("tasks_request", tasks_args("POST", "/app/tasks/clear", {{"tag", "ops"}}))["json"]["deleted"], 1);
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks/" + id))["status"], 404);
  ok("tasks_request", tasks_args("DELETE", "/app/tasks/task-4"));
  // 4 seeded + 1 created − 1 cleared − task-4 deleted leaves 3.
  EXPECT_EQ(ok("tasks_request", tasks_args("GET", "/app/tasks"))["json"]["tasks"].size(), 3u);

  auto sent =
      ok("quick_chat_request", tasks_args("POST", "/app/quick-chat", {{"message", "What is due today?"}}))["json"];
  ASSERT_TRUE(sent["conversationId"].is_string());
  EXPECT_FALSE(sent["reply"].get<std::string>().empty());
  ok("quick_chat_request",
     tasks_args("POST", "/app/quick-chat", {{"message", "And tomorrow?"}, {"conversationId", sent["conversationId"]}}));
  auto history = ok("quick_chat_request", tasks_args("GET", "/app/quick-chat/conversations"))["json"]["conversations"];
  // Two conversations: the new one and one already in the fake service.
  EXPECT_EQ(history.size(), 2u);
  auto convo = ok("quick_chat_request",
                  tasks_args("GET", "/app/quick-chat/conversations/" + sent["conversationId"].get<std::string>()));
  // Four messages: the two sent and a reply to each.
  EXPECT_EQ(convo["json"]["messages"].size(), 4u);
}

}  // namespace
}  // namespace pt::test
