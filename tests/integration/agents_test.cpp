/*
 * Runs the list_team_agents command through a Harness against a FakeService that scripts a reply
 * for each method and path, then checks both the answer text and the request that was sent. The
 * fixture signs in with token "tok" before each test. reply() scripts the GET reply and makes
 * exactly one call, so each case sees its own script. The cases cover body decoding, status
 * mapping, network and time-out failures, redirects and parallel calls.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

// Every rejected body gets this one answer, whatever the cause: malformed JSON, wrong types,
// repeated keys, trailing bytes or a body that was never fully read.
constexpr const char* kDecode = "Parse error: error decoding response body";

class ListTeamAgents : public ::testing::Test {
 protected:
  FakeService svc;
  Harness h{svc.base_url()};
  void SetUp() override { h.sign_in("tok"); }
  // Replies loops on one fixture, so each case relies on the newest script for the path being the
  // one that answers the call.
  Harness::Answer reply(ScriptedReply r) {
    svc.on("GET", "/desktop/agents", std::move(r));
    return h.call("list_team_agents");
  }
};

TEST_F(ListTeamAgents, SendsOneGetWithTheJsonHeaders) {
  // The unknown "extra" member is dropped, and each optional field the body leaves out comes back
  // as null, in a fixed order.
  auto a = reply({200, R"({"ok":true,"agents":[{"id":"a","extra":1}]})"});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"([{"id":"a","display_name":null,"bot_username":null,"status":null,"setup_step":null,)"
                    R"("agent_id":null,"agent_nickname":null,"role_slugs":null,"functionality_descriptor":null}])");
  ASSERT_EQ(svc.request_count(), 1u);
  auto r = svc.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/desktop/agents");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "");
}

TEST_F(ListTeamAgents, WithoutATokenNothingIsSent) {
  h.state.session_token.set(std::nullopt);
  EXPECT_EQ(h.call("list_team_agents").text, "not_authenticated");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(ListTeamAgents, Replies) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string answer;
  };
  // Statuses 200 to 299 are decoded. The body is either an object with a boolean ok and optional
  // agents, or the two-element array form, where even a false first element is accepted. A missing
  // or null agents reads as []. A 204 with no body still fails to decode. Statuses of 300 and
  // above are answered from the status alone, whatever the body says.
  const Case cases[] = {
      {200, R"({"ok":true})", true, "[]"},
      {200, R"({"ok":true,"agents":null})", true, "[]"},
      {200, R"({"ok":true,"agents":[]})", true, "[]"},
      {299, R"([false,[{"id":"x","role_slugs":null}]])", true,
       R"([{"id":"x","display_name":null,"bot_username":null,"status":null,"setup_step":null,"agent_id":null,"agent_nickname":null,"role_slugs":null,"functionality_descriptor":null}])"},
      {200, R"({"agents":[]})", false, kDecode},
      {200, R"({"ok":"yes","agents":[]})", false, kDecode},
      {200, R"({"ok":true,"agents":[{"id":"a"},{"name":"b"},{"id":"c"}]})", false, kDecode},
      {200, R"({"ok":true,"agents":[{"id":"a"},{"id":2}]})", false, kDecode},
      {200, R"({"ok":true,"agents":[{"id":"a","role_slugs":["r",3]}]})", false, kDecode},
      {200, R"({"ok":true,"ok":true})", false, kDecode},
      {200, R"([true])", false, kDecode},
      {200, R"([true,null,null])", false, kDecode},
      {200, R"({"ok":true}{})", false, kDecode},
      // The whole body is the reply: nothing but JSON white space around the one value.
      {200, std::string(R"({"ok":true,"agents":[]})") + '\0' + "<html>junk", false, kDecode},
      {200,
       "\xEF\xBB\xBF"
       R"({"ok":true,"agents":[]})",
       false, kDecode},
      {200,
       R"({"ok":true,"agents":[]})"
       "\f",
       false, kDecode},
      {200, R"({"ok":true,"agents":[],"extra":1,"extra":2})", false, kDecode},
      {200,
       " \r\n\t"
       R"({"ok":true,"agents":[]})"
       "\t\n",
       true, "[]"},
      {200, "", false, kDecode},
      {204, "", false, kDecode},
      {300, R"({"ok":true})", false, "API error: HTTP 300"},
      {401, "", false, "API error: HTTP 401"},
      {404, R"({"error":"gone"})", false, "API error: HTTP 404"},
      {500, "oops", false, "API error: HTTP 500"},
  };
  for (const auto& c : cases) {
    auto a = reply({c.status, c.body});
    EXPECT_EQ(a.ok, c.ok) << c.status << " " << c.body;
    EXPECT_EQ(a.text, c.answer) << c.status << " " << c.body;
  }
}

// A value nested 5000 deep, a string of 70u << 20 bytes and invalid UTF-8 inside a string must
// each end in the decode error.
TEST_F(ListTeamAgents, HostileBodies) {
  std::string deep =
      R"({"ok":true,"agents":[{"id":"a","status":)" + std::string(5000, '[') + std::string(5000, ']') + "}]}";
  EXPECT_EQ(reply({200, deep}).text, kDecode);
  std::string big = R"({"ok":true,"agents":[{"id":")" + std::string(70u << 20, 'x') + R"("}]})";
  EXPECT_EQ(reply({200, big}).text, kDecode);
  EXPECT_EQ(reply({200, "\"\xff\xfe\""}).text, kDecode);
}

// Port 1 refuses the connection. A text that is not an absolute URL, or that uses a scheme other
// than http, fails while the request is built, and that message carries no cause.
TEST_F(ListTeamAgents, NetworkFailures) {
  Harness closed("http://127.0.0.1:1");
  closed.sign_in();
  EXPECT_EQ(closed.call("list_team_agents").text,
            "Network error: the connection to 127.0.0.1:1 was refused (error sending request for url "
            "(http://127.0.0.1:1/desktop/agents))");
  Harness relative("not a url");
  relative.sign_in();
  EXPECT_EQ(relative.call("list_team_agents").text, "Network error: builder error");
  Harness other_scheme("ftp://127.0.0.1");
  other_scheme.sign_in();
  EXPECT_EQ(other_scheme.call("list_team_agents").text,
            "Network error: builder error for url (ftp://127.0.0.1/desktop/agents)");
}

// A 300 ms override appears in the message as 0.3 s. The override is set back to 0 right after the
// call so it does not carry into later calls.
TEST_F(ListTeamAgents, TimeOutBeforeTheHeadIsANetworkError) {
  h.hooks().timeout_override_ms = 300;
  auto a = reply({.status = 200, .body = R"({"ok":true})", .stall_before_head = std::chrono::milliseconds(2000)});
  h.hooks().timeout_override_ms = 0;
  EXPECT_EQ(a.text, "Network error: timed out: 127.0.0.1:" + std::to_string(svc.port()) +
                        " did not answer within 0.3 s (error sending request for url (" + svc.base_url() +
                        "/desktop/agents))");
}

// A stall after the head has arrived, or a body cut short, is a decode error. A stall before the
// head is a network error instead.
TEST_F(ListTeamAgents, BodyThatBreaksOffOrOutlivesTheTimeOutIsAParseError) {
  EXPECT_EQ(reply({.status = 200, .body = R"({"ok":true,"agents":[]})", .cut_body = true}).text, kDecode);
  h.hooks().timeout_override_ms = 300;
  auto a =
      reply({.status = 200, .body = R"({"ok":true,"agents":[]})", .stall_in_body = std::chrono::milliseconds(2000)});
  h.hooks().timeout_override_ms = 0;
  EXPECT_EQ(a.text, kDecode);
}

TEST_F(ListTeamAgents, FailedStatusIsAnsweredWithoutWaitingForItsBody) {
  // The body of a failed reply is never read, so a stalled one does not hold the answer.
  auto a = h.call("list_team_agents");  // warm-up: nothing scripted, 404
  svc.on("GET", "/desktop/agents",
         ScriptedReply{.status = 503, .body = std::string(100, 'x'), .stall_in_body = std::chrono::milliseconds(8000)});
  auto started = std::chrono::steady_clock::now();
  a = h.call("list_team_agents");
  EXPECT_EQ(a.text, "API error: HTTP 503");
  // Six seconds is less than the eight-second stall, so passing shows the 503 was answered without
  // reading the body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST_F(ListTeamAgents, RedirectsAreFollowedWithoutCarryingTheTokenElsewhere) {
  FakeService other;
  other.on("GET", "/agents-here", ScriptedReply{200, R"({"ok":true,"agents":[{"id":"moved"}]})"});
  svc.on("GET", "/desktop/agents", ScriptedReply{.status = 302, .redirect_to = other.base_url() + "/agents-here"});
  auto a = h.call("list_team_agents");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json()[0]["id"], "moved");
  ASSERT_EQ(other.request_count(), 1u);
  // The other service's request carries no authorization header, even though the first request was
  // signed in.
  EXPECT_FALSE(other.last().has_header("authorization"));

  // A redirect that cannot be followed, of any kind: a loop, another scheme, a bad address.
  svc.on("GET", "/loop", ScriptedReply{.status = 302, .redirect_to = "/loop"});
  for (std::string to : {"/loop", "ftp://127.0.0.1/agents", "file:///etc/passwd", "gopher://x/", "http://[::1",
                         "http://exa mple.com/"}) {
    SCOPED_TRACE(to);
    svc.on("GET", "/desktop/agents", ScriptedReply{.status = 302, .redirect_to = to});
    // A redirect back to itself runs out the redirect limit. Every other target gets one shared
    // cause, and the message always names the original URL.
    const std::string cause =
        to == "/loop" ? "too many redirects" : "the service redirected to an address that cannot be used";
    EXPECT_EQ(h.call("list_team_agents").text, "Network error: " + cause + " (error following redirect for url (" +
                                                   svc.base_url() + "/desktop/agents))");
  }
}

// Sixteen calls run at once. Each reply echoes its request's authorization header, so every answer
// must hold the signed-in token, and exactly sixteen requests must arrive.
TEST_F(ListTeamAgents, ConcurrentCallsEachGetTheirAnswer) {
  svc.on("GET", "/desktop/agents", [](const RecordedRequest& r) {
    return ScriptedReply{200, R"({"ok":true,"agents":[{"id":")" + r.header("authorization") + R"("}]})"};
  });
  std::vector<std::future<Harness::Answer>> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return h.call("list_team_agents"); }));
  for (auto& f : calls) {
    auto a = f.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.json()[0]["id"], "Bearer tok");
  }
  EXPECT_EQ(svc.request_count(), 16u);
}

}  // namespace
}  // namespace pt::test
