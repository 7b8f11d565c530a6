/*
 * Integration tests for the desktop sign-in commands (start, exchange, refresh and logout), run
 * through a Harness against a FakeService that replies with a scripted status and body per method
 * and path and records each request it receives. A typical test scripts a reply with svc.on,
 * issues a command with h.call, or with h.start when it must act while the reply is held back, and
 * then checks the answer text, the last recorded request and the session values in h.state. Each
 * test gets its own service, log capture and harness from the fixture.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

class DesktopAuth : public ::testing::Test {
 protected:
  FakeService svc;
  LogCapture log;
  // The trailing slashes are not carried into requests: the start test expects the target
  // "/app/auth/desktop/start" and an app_base_url equal to svc.base_url() alone.
  Harness h{svc.base_url() + "//"};

  // The empty stateValue is kept deliberately: the start test checks that it still reaches the
  // body as "state":"".
  Harness::Answer start() {
    return h.call("desktop_auth_start",
                  {{"codeChallenge", "chal"}, {"stateValue", ""}, {"platform", "linux"}, {"deviceName", "box"}});
  }
  Harness::Answer exchange() {
    return h.call("desktop_auth_exchange", {{"challengeId", "cid"},
                                            {"code", "one-time"},
                                            {"codeVerifier", "verifier"},
                                            {"platform", "linux"},
                                            {"deviceName", "box"}});
  }
};

TEST_F(DesktopAuth, StartSendsItsBodyWithPlainHeaders) {
  svc.on("POST", "/app/auth/desktop/start",
         ScriptedReply{200, R"({"ok":true,"challenge_id":"c1","state":"s","connect_url":"https://x/c","extra":1})"});
  h.sign_in("held-token");
  auto a = start();
  ASSERT_TRUE(a.ok) << a.text;
  // The unknown "extra" member is dropped from the answer, and the missing expires_at comes back
  // as null.
  EXPECT_EQ(a.text, R"({"ok":true,"challenge_id":"c1","state":"s","connect_url":"https://x/c","expires_at":null})");
  auto r = svc.last();
  EXPECT_EQ(r.target, "/app/auth/desktop/start");
  // Body members arrive in alphabetical order with snake_case names, plus a redirect_uri and
  // app_base_url that the caller did not supply.
  EXPECT_EQ(r.body, R"({"app_base_url":")" + svc.base_url() +
                        R"(","code_challenge":"chal","device_name":"box","platform":"linux",)"
                        R"("redirect_uri":"plumtrax://auth/callback","state":""})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // No authorization header is sent even though sign_in gave the harness a token.
  EXPECT_FALSE(r.has_header("authorization"));
  EXPECT_NE(r.header("accept"), "application/json");
  EXPECT_FALSE(r.has_header("user-agent"));
}

TEST_F(DesktopAuth, StartReplyForms) {
  struct Case {
    int status;
    std::string body;
    std::string answer;  // the result, or the error text
  };
  // Among the 200 replies, only the five-element array is accepted, read by position. A
  // four-element array, a duplicated member (even the unknown "x"), trailing text, an empty body,
  // a leading BOM, a trailing NUL and a numeric expires_at are all rejected. A non-2xx status
  // reports the raw body in parentheses.
  const Case cases[] = {
      {200, R"([true,"c","s","u",null])",
       R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u","expires_at":null})"},
      {200, R"([true,"c","s","u"])", "Parse error: error decoding response body"},
      {200, R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u","state":"t"})",
       "Parse error: error decoding response body"},
      {200, R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u"} x)",
       "Parse error: error decoding response body"},
      {200, "", "Parse error: error decoding response body"},
      {200,
       "\xEF\xBB\xBF"
       R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u"})",
       "Parse error: error decoding response body"},
      {200, std::string(R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u"})") + '\0',
       "Parse error: error decoding response body"},
      {200, R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u","x":1,"x":1})",
       "Parse error: error decoding response body"},
      {200, R"({"ok":true,"challenge_id":"c","state":"s","connect_url":"u","expires_at":5})",
       "Parse error: error decoding response body"},
      {500, "", "Desktop auth start failed: HTTP 500 ()"},
      {403, R"({"error":"nope"})", R"(Desktop auth start failed: HTTP 403 ({"error":"nope"}))"},
  };
  for (const auto& c : cases) {
    // Each svc.on replaces the reply for this route, so every case sees only its own body.
    svc.on("POST", "/app/auth/desktop/start", ScriptedReply{c.status, c.body});
    auto a = start();
    EXPECT_EQ(a.text, c.answer) << c.body;
  }
}

TEST_F(DesktopAuth, ExchangeStoresTokenAndEmailWhenGiven) {
  struct Case {
    std::string user;  // the "user" member as JSON, or "" for none
    std::optional<std::string> email_after;
  };
  const Case cases[] = {
      {R"(,"user":{"email":"new@x","user_id":"u"})", "new@x"},
      {"", "old@x"},
      {R"(,"user":null)", "old@x"},
      {R"(,"user":{"user_id":"u"})", "old@x"},
      {R"(,"user":{"email":null})", "old@x"},
  };
  for (const auto& c : cases) {
    // Reset on each pass, since an earlier case may have replaced the email.
    h.state.session_email.set(std::string("old@x"));
    svc.on("POST", "/app/auth/desktop/exchange",
           ScriptedReply{200, R"({"ok":false,"access_token":"acc","refresh_token":"ref")" + c.user + "}"});
    auto a = exchange();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>("acc"));
    // The email changes only when user.email is a string. A missing user, a null user, a user
    // without email and a null email all keep "old@x".
    EXPECT_EQ(h.state.session_email.get(), c.email_after) << c.user;
  }
  // Only the last exchange's request is checked; every pass sends the same body.
  EXPECT_EQ(
      svc.last().body,
      R"({"challenge_id":"cid","code":"one-time","code_verifier":"verifier","device_name":"box","platform":"linux"})");
}

TEST_F(DesktopAuth, ExchangeFailureChangesNothing) {
  h.sign_in("before");
  svc.on("POST", "/app/auth/desktop/exchange", ScriptedReply{400, "bad code"});
  EXPECT_EQ(exchange().text, "Desktop auth exchange failed: HTTP 400 (bad code)");
  svc.on("POST", "/app/auth/desktop/exchange", ScriptedReply{200, R"({"ok":true,"access_token":"a"})"});
  // A reply without refresh_token fails to parse, and like the HTTP 400 above it leaves the
  // earlier token in place.
  EXPECT_EQ(exchange().text, "Parse error: error decoding response body");
  EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>("before"));
}

TEST_F(DesktopAuth, RefreshKeepsEmailAndStoresEmptyToken) {
  h.state.session_email.set(std::string("keep@x"));
  svc.on("POST", "/app/auth/desktop/refresh",
         ScriptedReply{200, R"({"ok":true,"access_token":"","refresh_token":"r2","user":{"email":"other@x"}})"});
  auto a = h.call("desktop_auth_refresh", {{"refreshToken", "r1"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"ok":true,"access_token":"","refresh_token":"r2","token_type":null,"expires_at":null,)"
                    R"("refresh_expires_at":null})");
  // An empty access_token is stored as "", not treated as signed out. The user email in the reply
  // is ignored by refresh.
  EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>(""));
  EXPECT_EQ(h.state.session_email.get(), std::optional<std::string>("keep@x"));
  EXPECT_EQ(svc.last().body, R"({"refresh_token":"r1"})");
  svc.on("POST", "/app/auth/desktop/refresh", ScriptedReply{401, "expired"});
  EXPECT_EQ(h.call("desktop_auth_refresh", {{"refreshToken", "r1"}}).text,
            "Desktop auth refresh failed: HTTP 401 (expired)");
}

TEST_F(DesktopAuth, ARefreshThatEndsAfterTheSessionChangedLeavesItChanged) {
  svc.on("POST", "/app/auth/desktop/refresh",
         ScriptedReply{200, R"({"ok":true,"access_token":"renewed","refresh_token":"r2"})"});
  struct Case {
    const char* what;
    std::function<void()> change;  // while the refresh waits for its reply
    std::optional<std::string> held;
  };
  const Case cases[] = {
      {"nothing", [] {}, "renewed"},
      {"a sign-out", [&] { h.call("clear_session"); }, std::nullopt},
      {"a newer sign-in",
       [&] {
         h.call("save_session", {{"token", "newer"}, {"user", "n@x"}});
       },
       "newer"},
  };
  for (const auto& c : cases) {
    h.sign_in("old");
    // The hold keeps the reply back until release_holds, and wait_for_requests makes sure the
    // request has arrived before the session is changed, so each change happens mid-flight.
    svc.hold("/app/auth/desktop/refresh");
    auto refresh = h.start("desktop_auth_refresh", {{"refreshToken", "r1"}});
    ASSERT_TRUE(svc.wait_for_requests(1, std::chrono::seconds(10))) << c.what;
    c.change();
    svc.release_holds();
    ASSERT_EQ(refresh.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    EXPECT_TRUE(refresh.get().ok) << c.what;
    // The renewed token is stored only in the "nothing" case. After a sign-out the session stays
    // empty, and after a newer sign-in it keeps "newer".
    EXPECT_EQ(h.state.session_token.get(), c.held) << c.what;
    svc.clear();
  }
}

TEST_F(DesktopAuth, LogoutSendsBearerOnlyWhenHeldAndEmptiesOnSuccess) {
  svc.on("POST", "/app/auth/desktop/logout", ScriptedReply{200, R"({"ok":false})"});
  h.sign_in("live");
  h.state.session_email.set(std::string("me@x"));
  h.state.agent_unread.set(4);
  auto a = h.call("desktop_auth_logout", {{"refreshToken", "r"}});
  // The reply's "ok":false is passed through with revoked as null, and the session is still
  // emptied, including agent_unread.
  EXPECT_EQ(a.text, R"({"ok":false,"revoked":null})");
  EXPECT_EQ(svc.last().header("authorization"), "Bearer live");
  EXPECT_FALSE(h.state.session_token.get());
  EXPECT_FALSE(h.state.session_email.get());
  EXPECT_EQ(h.state.agent_unread.get(), 0u);

  // With no token held, logout still succeeds but sends no authorization header.
  EXPECT_TRUE(h.call("desktop_auth_logout", {{"refreshToken", "r"}}).ok);
  EXPECT_FALSE(svc.last().has_header("authorization"));

  // An empty token is still a held token, so the header is sent.
  h.sign_in("");
  h.call("desktop_auth_logout", {{"refreshToken", "r"}});
  EXPECT_TRUE(svc.last().has_header("authorization"));
  EXPECT_EQ(svc.last().header("authorization"), "Bearer");  // "Bearer " as received, trailing space trimmed
}

TEST_F(DesktopAuth, LogoutFailuresKeepTheSession) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 200 reply without an "ok" member is a parse error just like non-JSON. None of these failures
  // clears the session.
  const Case cases[] = {
      {401, "no", "Desktop auth logout failed: HTTP 401 (no)"},
      {200, "not json", "Parse error: error decoding response body"},
      {200, R"({"revoked":true})", "Parse error: error decoding response body"},
  };
  for (const auto& c : cases) {
    h.sign_in("stay");
    svc.on("POST", "/app/auth/desktop/logout", ScriptedReply{c.status, c.body});
    EXPECT_EQ(h.call("desktop_auth_logout", {{"refreshToken", "r"}}).text, c.error);
    EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>("stay"));
  }
}

TEST_F(DesktopAuth, TokenWithControlCharacterIsNeverSent) {
  h.sign_in("bad\r\nInjected: yes");
  auto a = h.call("desktop_auth_logout", {{"refreshToken", "r"}});
  // The CR LF in the token makes the request fail to build, so nothing reaches the service. The
  // error names the full URL.
  EXPECT_EQ(a.text, "Network error: builder error for url (" + svc.base_url() + "/app/auth/desktop/logout)");
  EXPECT_EQ(svc.request_count(), 0u);
  // Team agents use the same held token and fail the same way before any request.
  EXPECT_EQ(h.call("list_team_agents").text,
            "Network error: builder error for url (" + svc.base_url() + "/desktop/agents)");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(DesktopAuth, CutBodyAndTimeOut) {
  svc.on(
      "POST", "/app/auth/desktop/refresh",
      ScriptedReply{.status = 200, .body = R"({"ok":true,"access_token":"a","refresh_token":"b"})", .cut_body = true});
  EXPECT_EQ(h.call("desktop_auth_refresh", {{"refreshToken", "r"}}).text, "Parse error: error decoding response body");
  h.hooks().timeout_override_ms = 300;
  svc.on("POST", "/app/auth/desktop/refresh",
         ScriptedReply{.status = 200, .body = "{}", .stall_before_head = std::chrono::milliseconds(1500)});
  // With a 300 ms override against a 1500 ms stall, the error reports the limit as "0.3 s" and
  // names the host and port.
  EXPECT_EQ(h.call("desktop_auth_refresh", {{"refreshToken", "r"}}).text,
            "Network error: timed out: 127.0.0.1:" + std::to_string(svc.port()) +
                " did not answer within 0.3 s (error sending request for url (" + svc.base_url() +
                "/app/auth/desktop/refresh))");
  h.hooks().timeout_override_ms = 0;
  // No sign-in happened in this test, and neither failed refresh stored a token.
  EXPECT_FALSE(h.state.session_token.get());
}

TEST_F(DesktopAuth, NoSecretReachesTheLog) {
  install_default_routes(svc);
  h.call("save_session", {{"token", "secret-session-token"}, {"user", "a@b"}});
  start();
  exchange();
  h.call("desktop_auth_refresh", {{"refreshToken", "secret-refresh-token"}});
  h.call("list_team_agents");
  h.call("desktop_auth_logout", {{"refreshToken", "secret-refresh-token"}});
  h.call("save_api_key", {{"apiKey", "secret-api-key"}, {"email", "a@b"}});
  h.call("auth_login", {{"email", "a@b"}, {"password", "secret-password"}});
  const std::string text = log.text();
  // Besides the values passed in by this test, the list also checks strings that none of these
  // calls supply, and the verifier and one-time code that exchange() sends.
  for (const char* secret : {"secret-session-token", "secret-refresh-token", "secret-api-key", "secret-password",
                             "access-1", "refresh-1", "access-2", "verifier", "one-time"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace pt::test
