/*
 * Checks command dispatch through a Harness: unknown names, argument validation, bodies that
 * throw, app info and the unread count, log levels and log-line escaping, the session slots, and
 * auth_login against a FakeService. Each test gets a fresh service, a LogCapture of everything
 * logged, and a Harness pointed at that service. Answers are compared as exact text, so the
 * wording of each error is part of what is checked.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "core/build_info.hpp"
#include "fake_service.hpp"
#include "main/dispatch.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

class CoreCommands : public ::testing::Test {
 protected:
  FakeService svc;
  LogCapture log;
  Harness h{svc.base_url()};
};

// A value that, as a member of the argument object, nests one level beyond the bound.
std::string too_deep() { return std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'); }

// Names must match exactly. Other case, a trailing space and the empty name all count as unknown:
// not handled, with the name echoed in the answer.
TEST_F(CoreCommands, UnknownNamesAreNotHandled) {
  for (const char* name : {"nope", "LIST_TEAM_AGENTS", "list_team_agents ", ""}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.handled) << name;
    EXPECT_EQ(a.text, "Command " + std::string(name) + " not found");
  }
}

// A body that throws, run now and as a task: answered and logged, the log line escaped.
TEST_F(CoreCommands, ABodyThatThrowsIsAnsweredInternalError) {
  struct Case {
    std::function<void()> raise;
    std::string answer;
    std::string logged;
  };
  // A std::exception's message stays raw in the answer but is escaped in the log, so its newline
  // cannot start a second entry. A thrown non-exception value has no message, so both the answer
  // and the log drop the colon part.
  const Case cases[] = {
      {[] { throw std::runtime_error("broke\nINFO forged"); }, "Internal error: broke\nINFO forged",
       "Command boom failed unexpectedly: broke\\nINFO forged"},
      {[] { throw 7; }, "Internal error", "Command boom failed unexpectedly"},
  };
  const Json args = Json::object();
  for (const auto& c : cases) {
    CommandSpec sync{"boom", CommandMode::Sync,
                     [&c](CommandContext&, Args&) -> Outcome {
                       c.raise();
                       return Outcome::null();
                     },
                     nullptr};
    Outcome now = run_body(sync, h.context(), args);
    EXPECT_FALSE(now.ok);
    EXPECT_EQ(now.text, c.answer);

    // The async form runs as a task on the harness runtime. The promise carries its outcome back
    // to this thread, and the ten-second wait stops a hung task from blocking the test forever.
    CommandSpec async{"boom", CommandMode::Async, nullptr, [&c](CommandContext&, Args&) -> asio::awaitable<Outcome> {
                        c.raise();
                        co_return Outcome::null();
                      }};
    std::promise<Outcome> answered;
    auto later = answered.get_future();
    h.runtime().spawn([&]() -> asio::awaitable<void> {
      Outcome o = co_await run_async_body(async, h.context(), args);
      answered.set_value(std::move(o));
    });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome task = later.get();
    EXPECT_FALSE(task.ok);
    EXPECT_EQ(task.text, c.answer);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

TEST_F(CoreCommands, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Each error names the first bad key and the command, then the reader's own reason. Negative
  // numbers, values above the u32 range, floats, numeric strings and null are all refused.
  const Case cases[] = {
      {"set_agent_unread", Json::object(),
       "invalid args `count` for command `set_agent_unread`: command set_agent_unread missing required key count"},
      {"set_agent_unread",
       {{"count", -1}},
       "invalid args `count` for command `set_agent_unread`: invalid value: integer `-1`, expected u32"},
      {"set_agent_unread",
       {{"count", 1.5}},
       "invalid args `count` for command `set_agent_unread`: invalid type: floating point `1.5`, expected u32"},
      {"set_agent_unread",
       {{"count", "5"}},
       "invalid args `count` for command `set_agent_unread`: invalid type: string \"5\", expected u32"},
      {"set_agent_unread",
       {{"count", 4294967296LL}},
       "invalid args `count` for command `set_agent_unread`: invalid value: integer `4294967296`, expected u32"},
      {"save_session",
       {{"token", "t"}},
       "invalid args `user` for command `save_session`: command save_session missing required key user"},
      {"save_session",
       {{"token", nullptr}, {"user", "u"}},
       "invalid args `token` for command `save_session`: invalid type: null, expected a string"},
      {"desktop_auth_exchange",
       {{"challengeId", "c"}, {"code", 1}},
       "invalid args `code` for command `desktop_auth_exchange`: invalid type: integer `1`, expected a string"},
      {"log_event",
       {{"message", "m"}},
       "invalid args `level` for command `log_event`: command log_event missing required key level"},
      // Arguments as the bridge reads the page's text: one nested too deep is refused with the
      // reader's message, under its own key.
      {"log_event", parse_call_arguments(R"({"level":"info","message":)" + too_deep() + "}"),
       "invalid args `message` for command `log_event`: recursion limit exceeded"},
      {"track_analytics", parse_call_arguments(R"({"eventName":"e","properties":{"p":)" + too_deep() + "}}"),
       "invalid args `properties` for command `track_analytics`: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.command, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.error) << c.command;
  }
  // Arguments that fail to read send nothing and store nothing. The failed save_session leaves the
  // token unset.
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_FALSE(h.state.session_token.get());
}

TEST_F(CoreCommands, AppInfoAndUnreadCount) {
  // Keys a command does not read are ignored. The unread count starts at 0.
  auto info = h.call("get_app_info", {{"ignored", true}});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.text, R"({"version":")" + std::string(kAppVersion) +
                           R"(","platform":"linux","arch":"x86_64","base_url":")" + svc.base_url() +
                           R"(","agent_unread":0})");
  EXPECT_TRUE(h.call("set_agent_unread", {{"count", 7}, {"extra", "x"}}).ok);
  // An extra key the command does not read may nest as deep as it likes.
  EXPECT_TRUE(h.call("set_agent_unread", parse_call_arguments(R"({"count":7,"extra":)" + too_deep() + "}")).ok);
  EXPECT_TRUE(h.call("log_event", parse_call_arguments(R"({"level":"info","message":"m","x":)" + too_deep() + "}")).ok);
  EXPECT_EQ(h.call("get_app_info").json()["agent_unread"], 7);
  // Clearing the session also resets the unread count to 0. The command answers JSON null.
  EXPECT_EQ(h.call("clear_session").text, "null");
  EXPECT_EQ(h.call("get_app_info").json()["agent_unread"], 0);
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] Session cleared"), std::string::npos);
}

// An empty base URL is reported as it is. A network call then fails while the request is built.
TEST_F(CoreCommands, EmptyBaseUrlIsReported) {
  Harness empty("");
  auto info = empty.call("get_app_info");
  EXPECT_EQ(info.json()["base_url"], "");
  empty.sign_in();
  EXPECT_EQ(empty.call("list_team_agents").text, "Network error: builder error");
}

TEST_F(CoreCommands, LogEventLevels) {
  // This capture starts at info, so the debug message is dropped. Level names are case-sensitive:
  // "WARN" and the empty level both fall back to info.
  LogCapture info_log(spdlog::level::info);
  h.call("log_event", {{"level", "warn"}, {"message", "careful"}});
  h.call("log_event", {{"level", "WARN"}, {"message", "shouting"}});
  h.call("log_event", {{"level", ""}, {"message", "plain"}});
  h.call("log_event", {{"level", "debug"}, {"message", "hidden"}});
  h.call("log_event", {{"level", "error"}, {"message", "bad"}});
  const std::string text = info_log.text();
  EXPECT_NE(text.find("WARN  plumtrax_desktop] [frontend] careful"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  plumtrax_desktop] [frontend] shouting"), std::string::npos);
  EXPECT_NE(text.find("INFO  plumtrax_desktop] [frontend] plain"), std::string::npos);
  EXPECT_NE(text.find("ERROR plumtrax_desktop] [frontend] bad"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // A message cannot start a line of its own.
  h.call("log_event", {{"level", "info"}, {"message", "a\n[1999-01-31T12:00:00Z ERROR plumtrax_desktop] b\x1b[0m"}});
  h.call("save_api_key", {{"apiKey", "k"}, {"email", "me@x\r\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] c"}});
  const std::string more = info_log.text();
  // Newline, carriage return and escape bytes are written as backslash escapes, so the text after
  // them stays on the same log line. The only real newline is the one that ends the entry.
  EXPECT_NE(more.find("] [frontend] a\\n[1999-01-31T12:00:00Z ERROR plumtrax_desktop] b\\u{1b}[0m\n"),
            std::string::npos)
      << more;
  EXPECT_NE(more.find("] API key saved for me@x\\r\\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] c\n"),
            std::string::npos);
  // No log line may begin with the timestamp hidden inside the messages.
  EXPECT_EQ(more.find("\n[1999"), std::string::npos);
}

// save_session and save_api_key each overwrite both slots. Empty strings are stored as set values
// rather than clearing the slots; only clear_session empties them. The key itself never reaches
// the log, only the email does.
TEST_F(CoreCommands, SessionCommandsReplaceBothSlots) {
  EXPECT_TRUE(h.call("save_session", {{"token", "a"}, {"user", "u@x"}}).ok);
  EXPECT_TRUE(h.call("save_session", {{"token", ""}, {"user", ""}}).ok);
  EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>(""));
  EXPECT_EQ(h.state.session_email.get(), std::optional<std::string>(""));
  EXPECT_TRUE(h.call("save_api_key", {{"apiKey", "sk-secret-key"}, {"email", "me@x"}}).ok);
  EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>("sk-secret-key"));
  EXPECT_EQ(h.state.session_email.get(), std::optional<std::string>("me@x"));
  const std::string text = log.text();
  EXPECT_NE(text.find("API key saved for me@x"), std::string::npos);
  EXPECT_EQ(text.find("sk-secret-key"), std::string::npos);
  h.call("clear_session");
  EXPECT_FALSE(h.state.session_token.get());
  EXPECT_FALSE(h.state.session_email.get());
}

TEST_F(CoreCommands, AuthLoginReplies) {
  const std::string unsupported =
      "Login not supported in native app. Please use save_api_key with your consumer API key.";
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string answer;
  };
  // Only a 200 reply holding an object with a string token or api_key signs in, and token wins
  // when both are present. Anything else, including a null token or any failed status, gets the
  // same unsupported answer.
  const Case cases[] = {
      {404, R"({"token":"t"})", false, unsupported},
      {500, "", false, unsupported},
      {200, R"({"token":"tok"})", true, R"("tok")"},
      {200, R"({"api_key":"key"})", true, R"("key")"},
      {200, R"({"api_key":"key","token":"tok"})", true, R"("tok")"},
      {200, R"({"token":null,"api_key":"key"})", false, unsupported},
      {200, R"({"token":5})", false, unsupported},
      {200, R"({"token":""})", true, R"("")"},
      {200, "", false, unsupported},
      {200, "not json", false, unsupported},
      {200, R"(["tok"])", false, unsupported},
  };
  for (const auto& c : cases) {
    // Both slots are reset before each case, so a failed login can be seen to leave the earlier
    // session untouched.
    h.state.session_token.set(std::string("earlier"));
    h.state.session_email.set(std::string("earlier@x"));
    svc.on("POST", "/app/login", ScriptedReply{c.status, c.body});
    auto a = h.call("auth_login", {{"email", "me@x"}, {"password", "hunter2-pass"}});
    EXPECT_EQ(a.ok, c.ok) << c.body;
    EXPECT_EQ(a.text, c.answer) << c.body;
    if (c.ok) {
      EXPECT_EQ(h.state.session_token.get(), Json::parse(c.answer).get<std::string>());
      EXPECT_EQ(h.state.session_email.get(), std::optional<std::string>("me@x"));
    } else {
      EXPECT_EQ(h.state.session_token.get(), std::optional<std::string>("earlier"));
      EXPECT_EQ(h.state.session_email.get(), std::optional<std::string>("earlier@x"));
    }
  }
  // last() returns the final case's request. Every case sends the same credentials, so its body
  // stands for all of them.
  auto r = svc.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/app/login");
  EXPECT_EQ(r.body, R"({"email":"me@x","password":"hunter2-pass"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.has_header("authorization"));  // even with a token held
  EXPECT_NE(log.text().find("Login successful for me@x"), std::string::npos);
  // The email is logged on success, but the password never is.
  EXPECT_EQ(log.text().find("hunter2-pass"), std::string::npos);
}

// A refused connection is answered as a network error, not with the unsupported text. Only replies
// that actually arrive are mapped to that text.
TEST_F(CoreCommands, AuthLoginNetworkError) {
  Harness closed("http://127.0.0.1:1");
  auto a = closed.call("auth_login", {{"email", "e"}, {"password", "p"}});
  EXPECT_EQ(a.text,
            "Network error: the connection to 127.0.0.1:1 was refused (error sending request for url "
            "(http://127.0.0.1:1/app/login))");
}

}  // namespace
}  // namespace pt::test
