// Workspace commands when the service cannot be reached, is slow, or breaks off a reply.
#include <gtest/gtest.h>

#include <memory>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

using namespace std::chrono_literals;

// One command from calls(): its name, its arguments, and the path the error text is expected to
// quote after the base URL.
struct Call {
  std::string command;
  Json args;
  // Kept exactly as it goes on the wire, with the query and its percent-encoding: toolkitSlug "a
  // b" appears here as "toolkit=a%20b".
  std::string path;  // as sent
};

// Built once, on first use, and shared by every test that loops over all of these commands.
const std::vector<Call>& calls() {
  static const std::vector<Call> c = {
      {"reboot_agent_instance", {{"agentId", "a"}}, "/app/team/agents/a/instance/reboot"},
      {"destroy_agent", {{"agentId", "a"}}, "/app/team/agents/a/destroy"},
      {"list_agent_notes", {{"agentId", "a"}}, "/app/team/agents/a/notes"},
      {"request_managed_bot_agent",
       {{"name", "n"}, {"suggestedUsername", "u"}, {"roleSlugs", Json::array()}},
       "/app/managed-bots/requests"},
      {"get_composio_toolkit_details", {{"toolkitSlug", "a b"}}, "/app/composio/toolkit-details?toolkit=a%20b"},
      {"connect_composio_app", {{"toolkitSlug", "s"}}, "/app/composio/connect"},
      {"submit_to_inbox", {{"payload", {{"payload", 1}}}}, "/bridge/inbox"},
      {"list_inbox_items", Json::object(), "/bridge/inbox/list"},
      {"poll_desktop_notifications", Json::object(), "/bridge/desktop/notifications/poll"},
      {"ack_desktop_notifications", {{"ids", Json::array()}}, "/bridge/desktop/notifications/ack"},
      {"tasks_request", {{"args", {"GET", "/app/tasks?x=1"}}}, "/app/tasks?x=1"},
      {"quick_chat_request", {{"args", {"POST", "/app/quick-chat", {{"message", "hi"}}}}}, "/app/quick-chat"},
  };
  return c;
}

TEST(WorkspaceTransport, UnreachableServiceIsANetworkErrorNamingTheUrl) {
  std::string base;
  {
    // The service is made and then destroyed inside this block. Its URL stays known, but nothing
    // listens there any more, so each connection is refused.
    FakeService gone;
    base = gone.base_url();
  }
  Harness h(base);
  h.sign_in();
  for (const auto& c : calls()) {
    SCOPED_TRACE(c.command);
    auto a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Network error: the connection to " + base.substr(7) +
                          " was refused (error sending request for url (" + base + c.path + "))");
  }
  // Unlike every command in calls(), track_analytics answers "null" even when the service cannot
  // be reached.
  EXPECT_EQ(h.call("track_analytics", {{"eventName", "e"}}).text, "null");
}

// With no base URL the request cannot be built, so each command fails before connecting, and the
// text quotes no URL.
TEST(WorkspaceTransport, AnEmptyBaseUrlIsABuilderError) {
  Harness h("");
  h.sign_in();
  for (const auto& c : calls()) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(h.call(c.command, c.args).text, "Network error: builder error");
  }
}

// svc is declared before h, so h's initializer can read svc.base_url(), and h is destroyed before
// svc.
class WorkspaceTimeouts : public ::testing::Test {
 protected:
  // Runs before each test body. The messages quote these 300 ms as "0.3 s".
  void SetUp() override { h.hooks().timeout_override_ms = 300; }
  FakeService svc;
  Harness h{svc.base_url()};
};

TEST_F(WorkspaceTimeouts, NoReplyHeadInTimeIsANetworkError) {
  h.sign_in();
  for (const auto& c : calls()) {
    SCOPED_TRACE(c.command);
    // The fake service matches on the path without its query. When there is no '?', find returns
    // npos and substr keeps the whole path.
    auto path = c.path.substr(0, c.path.find('?'));
    // calls() does not record a method, so both are scripted. The 1000 ms before the reply head is
    // well past the 300 ms limit.
    for (const char* m : {"GET", "POST"}) svc.on(m, path, ScriptedReply{200, "{}", "application/json", {}, 1000ms});
    auto a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Network error: timed out: " + svc.base_url().substr(7) +
                          " did not answer within 0.3 s (error sending request for url (" + svc.base_url() + c.path +
                          "))");
  }
  // Analytics swallows a timeout too, answering "null".
  svc.on("POST", "/app/analytics/track", ScriptedReply{200, "{}", "application/json", {}, 1000ms});
  EXPECT_EQ(h.call("track_analytics", {{"eventName", "e"}}).text, "null");
}

// The head arrives in time but the body does not: each rule answers as for an unreadable body.
TEST_F(WorkspaceTimeouts, ABodyThatDoesNotArriveCountsAsUnreadable) {
  struct Case {
    std::string command;
    Json args;
    std::string method, path;
    int status;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"list_agent_notes",
       {{"agentId", "a"}},
       "GET",
       "/app/team/agents/a/notes",
       200,
       false,
       "Parse error: error decoding response body"},
      {"destroy_agent", {{"agentId", "a"}}, "POST", "/app/team/agents/a/destroy", 200, true, "null"},
      {"destroy_agent",
       {{"agentId", "a"}},
       "POST",
       "/app/team/agents/a/destroy",
       500,
       false,
       "Failed to destroy agent"},
      {"reset_agent", {{"agentId", "a"}}, "POST", "/app/team/agents/a/reset", 500, false, "Failed to reset agent"},
      {"request_managed_bot_agent",
       {{"name", "n"}, {"suggestedUsername", "u"}, {"roleSlugs", Json::array()}},
       "POST",
       "/app/managed-bots/requests",
       400,
       false,
       "Failed to create agent"},
      {"list_inbox_items", Json::object(), "POST", "/bridge/inbox/list", 503, false,
       "API error: HTTP 503 (empty response body)"},
      {"poll_inbox_events", Json::object(), "POST", "/bridge/inbox/events", 200, false,
       "Parse error: error decoding response body"},
      {"submit_to_inbox",
       {{"payload", {{"payload", 1}}}},
       "POST",
       "/bridge/inbox",
       201,
       false,
       "Parse error: error decoding response body"},
      {"tasks_request",
       {{"args", {"GET", "/app/tasks"}}},
       "GET",
       "/app/tasks",
       200,
       true,
       R"({"status":200,"json":{}})"},
  };
  h.sign_in();
  // Would parse, and holds every key these commands read, so any failure here comes only from the
  // body being late.
  const std::string body = R"({"ok":true,"notes":[],"error":"late","items":[]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status));
    // The head comes at once (0ms); the sixth field delays the body by 1000 ms, past the 300 ms
    // limit.
    svc.on(c.method, c.path, ScriptedReply{c.status, body, "application/json", {}, 0ms, 1000ms});
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST_F(WorkspaceTimeouts, RepliesWhoseBodyIsNotReadAreNotWaitedFor) {
  h.sign_in();
  // Each reply's body is held back for 3 s.
  const auto slow_body = [](int status) {
    return ScriptedReply{status, "{\"x\":1}", "application/json", {}, 0ms, 3000ms};
  };
  // The limit is raised to 10 s, so a command that did wait for the body would take about 3 s
  // instead of timing out. The elapsed-time check then catches it.
  h.hooks().timeout_override_ms = 10'000;
  struct Case {
    std::string command;
    Json args;
    std::string path;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"reset_agent", {{"agentId", "a"}}, "/app/team/agents/a/reset", 200, "null"},
      {"ack_inbox_item", {{"itemId", "i"}}, "/bridge/inbox/ack", 500, "API error: HTTP 500"},
      {"track_analytics", {{"eventName", "e"}}, "/app/analytics/track", 200, "null"},
      // An expired session is told at once, whatever its body.
      {"submit_to_inbox", {{"payload", {{"payload", "x"}}}}, "/bridge/inbox", 401, "not_authenticated"},
      {"submit_to_inbox", {{"payload", {{"payload", "x"}}}}, "/bridge/inbox", 403, "not_authenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    svc.on("POST", c.path, slow_body(c.status));
    auto start = std::chrono::steady_clock::now();
    auto a = h.call(c.command, c.args);
    EXPECT_EQ(a.text, c.answer);
    // 1500 ms is half the 3 s body delay. Passing shows the answer came without reading the body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

// A reply body beyond the size bound is not kept: each rule treats it as unreadable.
TEST(WorkspaceTransport, AnOversizedReplyCountsAsUnreadable) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  // Valid JSON, kMaxJsonBytes + 19 bytes long: the brackets and the 1 plus kMaxJsonBytes + 16
  // spaces. Only its size makes it unreadable.
  const std::string huge = "[" + std::string(kMaxJsonBytes + 16, ' ') + "1]";
  struct Case {
    std::string command;
    Json args;
    std::string method, path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"list_agent_notes",
       {{"agentId", "a"}},
       "GET",
       "/app/team/agents/a/notes",
       "Parse error: error decoding response body"},
      {"destroy_agent", {{"agentId", "a"}}, "POST", "/app/team/agents/a/destroy", "null"},
      {"tasks_request", {{"args", {"GET", "/app/tasks"}}}, "GET", "/app/tasks", R"({"status":200,"json":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    svc.on(c.method, c.path, ScriptedReply{200, huge});
    EXPECT_EQ(h.call(c.command, c.args).text, c.answer);
  }
}

// A proxied path that is not a valid URL never leaves: no header can be smuggled in.
TEST(WorkspaceTransport, ProxiedPathsWithControlCharactersOrBlanksAreNotSent) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  // A CR LF followed by a header line, a space in the query, and a tab. Each is expected to fail
  // at build time.
  for (std::string path : {"/app/tasks/x\r\nX-Injected: 1", "/app/tasks?q=a b", "/app/tasks/x\ty"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.call("tasks_request", {{"args", {"GET", path}}}).text, "Network error: builder error");
  }
  // Zero shows that none of the three requests reached the service.
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace pt::test
