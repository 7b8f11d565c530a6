/*
 * Tests the service-level rules. These cover the base URL taken from the environment, the defaults
 * of TestHooks and its time-out override, proxy choice per URL, request headers and header values,
 * the success status range and percent-encoding. They also cover parsing of the log filter and the
 * log's line layout and escaping, which keeps outside text from breaking a line.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "core/http.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/service.hpp"
#include "core/test_hooks.hpp"
#include "support/harness.hpp"

namespace pt {
namespace {

using test::fake_environment;

TEST(BaseUrl, Rules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;
  };
  // DESKTOP_PT_BASE_URL wins whenever it is set to valid UTF-8, even empty, which yields "". An
  // invalid value falls back to PT_BASE_URL. Trailing slashes are trimmed but spaces are not, a
  // value of only slashes becomes empty, and with neither set the built-in default origin is used.
  const Case cases[] = {
      {{{"DESKTOP_PT_BASE_URL", "http://a/"}, {"PT_BASE_URL", "http://b"}}, "http://a"},
      {{{"DESKTOP_PT_BASE_URL", ""}, {"PT_BASE_URL", "http://b"}}, ""},
      {{{"PT_BASE_URL", "http://b/api///"}}, "http://b/api"},
      {{{"PT_BASE_URL", "http://b/ "}}, "http://b/ "},
      {{{"PT_BASE_URL", "///"}}, ""},
      {{{"DESKTOP_PT_BASE_URL", "http://\xff"}, {"PT_BASE_URL", "http://b"}}, "http://b"},
      {{}, PT_DEFAULT_SERVICE_ORIGIN},
  };
  for (const auto& c : cases) {
    TestHooks hooks;
    hooks.environment = fake_environment(c.vars);
    EXPECT_EQ(pt_base_url(hooks.environment), c.want);
  }
  TestHooks hooks;
  hooks.environment = fake_environment({{"PT_BASE_URL", "http://h/"}});
  // The trailing slash of the base is trimmed, so joining it with "/app/tasks" does not double the
  // slash.
  EXPECT_EQ(api_url(hooks.environment, "/app/tasks"), "http://h/app/tasks");
}

// What the program itself runs with: the process's own environment and the real time-outs.
TEST(TestHooks, DefaultIsTheRealEnvironmentWithNoOverride) {
  const TestHooks hooks;
  for (const char* name : {"PATH", "HOME", "PT_SURELY_UNSET_VARIABLE"}) {
    const char* real = std::getenv(name);
    EXPECT_EQ(hooks.environment.get(name), real ? std::optional<std::string>(real) : std::nullopt) << name;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(home_dir(hooks.environment), std::string(home));
  }
  EXPECT_EQ(client(std::nullopt, hooks).timeout_ms(), kClientTimeoutMs);
  // With no override set, the requested long time-out is sent unchanged.
  EXPECT_EQ(effective_timeout_ms(hooks.timeout_override_ms, kClientLongTimeoutMs), kClientLongTimeoutMs);
  EXPECT_FALSE(hooks.file_opener);
  EXPECT_FALSE(hooks.fs_notifier_factory);
  EXPECT_EQ(hooks.inotify_add_watch, nullptr);
  EXPECT_FALSE(hooks.upload_file_hook);
}

// An override replaces a time-out, but never gives one to a request that waits without one.
TEST(TestHooks, TimeoutOverride) {
  struct Case {
    long override_ms, requested_ms, sent_ms;
  };
  // An override applies only when it is non-zero and the request has a time-out. A request of 0
  // means no time-out, so 300 with 0 stays 0.
  const Case cases[] = {{0, 15'000, 15'000}, {300, 15'000, 300}, {300, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(effective_timeout_ms(c.override_ms, c.requested_ms), c.sent_ms) << c.override_ms << " " << c.requested_ms;
}

TEST(Proxy, ChosenPerUrlAsLibcurlReadsTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url, want;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {{}, "https://app.example/x", ""},
      {{{"https_proxy", p}}, "https://app.example/x", p},
      {{{"HTTPS_PROXY", p}}, "https://app.example/x", p},
      {{{"https_proxy", p}}, "http://app.example/x", ""},
      // only the lower-case name for http
      {{{"HTTP_PROXY", p}}, "http://app.example/x", ""},
      {{{"http_proxy", p}}, "http://app.example/x", p},
      {{{"all_proxy", p}}, "https://app.example/x", p},
      {{{"https_proxy", ""}, {"ALL_PROXY", p}}, "https://app.example/x", p},
      {{{"https_proxy", p}, {"no_proxy", "example"}}, "https://app.example/x", ""},
      {{{"https_proxy", p}, {"NO_PROXY", ".example"}}, "https://app.example/x", ""},
      {{{"https_proxy", p}, {"no_proxy", "ample"}}, "https://app.example/x", p},
      {{{"https_proxy", p}, {"no_proxy", "other, app.example"}}, "https://APP.example./x", ""},
      {{{"https_proxy", p}, {"no_proxy", "*"}}, "https://app.example/x", ""},
      {{{"https_proxy", p}, {"no_proxy", "127.0.0.0/8"}}, "https://127.1.2.3:8/x", ""},
      // a range's length is its leading digits; none, or 0, matches nothing
      {{{"https_proxy", p}, {"no_proxy", "127.0.0.0/8x"}}, "https://127.1.2.3/x", ""},
      {{{"https_proxy", p}, {"no_proxy", "127.0.0.0/"}}, "https://127.1.2.3/x", p},
      {{{"https_proxy", p}, {"no_proxy", "127.0.0.0/x"}}, "https://10.0.0.1/x", p},
      {{{"https_proxy", p}, {"no_proxy", "0.0.0.0/0"}}, "https://10.0.0.1/x", p},
      {{{"https_proxy", p}, {"no_proxy", "127.0.0.1"}}, "https://127.0.0.2/x", p},
      {{{"https_proxy", p}, {"no_proxy", "::1"}}, "https://[::1]:8/x", ""},
      {{{"https_proxy", p}, {"no_proxy", "localhost"}}, "https://localhost:8443/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + (c.vars.empty() ? "" : c.vars.back().first + "=" + c.vars.back().second));
    EXPECT_EQ(proxy_for(fake_environment(c.vars).get, c.url), c.want);
  }
}

TEST(AuthHeaders, OrderAndBearer) {
  // content-type always comes first and accept second. A token, even an empty one, adds a third
  // header, "Bearer " followed by the token.
  auto none = auth_headers(std::nullopt);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].name, "content-type");
  EXPECT_EQ(none[1].name, "accept");
  auto with = auth_headers(std::string());
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[2].value, "Bearer ");
}

TEST(HeaderValues, ControlCharactersOtherThanTabAreInvalid) {
  // Tab is allowed. LF, CR, DEL and NUL are each refused.
  EXPECT_TRUE(is_valid_header_value("abc\tdef"));
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string(1, '\0')})
    EXPECT_FALSE(is_valid_header_value(bad));
}

TEST(StatusRule, OnlyTwoHundreds) {
  // Only statuses 200 to 299 count as success.
  for (long s : {199L, 300L, 100L, 404L, 0L}) EXPECT_FALSE(is_success_status(s)) << s;
  for (long s : {200L, 204L, 299L}) EXPECT_TRUE(is_success_status(s)) << s;
}

TEST(PercentEncoding, Table) {
  // Only letters, digits and "-._~" stay as they are. Every other byte, "/" included, becomes an
  // upper-case %XX, and UTF-8 is encoded byte by byte.
  EXPECT_EQ(percent_encode("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(percent_encode("-._~AZaz09"), "-._~AZaz09");
  EXPECT_EQ(percent_encode("\xc3\xa4?#%+"), "%C3%A4%3F%23%25%2B");
  EXPECT_EQ(percent_encode(""), "");
  // "." and ".." are refused as path ids, while other names made of dots, such as "...", pass
  // unchanged.
  EXPECT_FALSE(encode_path_id("."));
  EXPECT_FALSE(encode_path_id(".."));
  EXPECT_EQ(encode_path_id("..."), "...");
  EXPECT_EQ(encode_path_id(".a"), ".a");
}

TEST(LogFilter, Directives) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* filter;
    std::optional<L> want;  // none: not a filter
  };
  // A level name is read without case. A plumtrax_desktop=level directive overrides the global
  // level in either order, and directives for other targets leave this one off. An empty filter
  // gives err. One unreadable directive anywhere makes the whole filter invalid.
  const Case cases[] = {{"info", L::info},
                        {"DEBUG", L::debug},
                        {"warn,plumtrax_desktop=debug", L::debug},
                        {"plumtrax_desktop=error,info", L::err},
                        {"other=debug", L::off},
                        {"off", L::off},
                        {"", L::err},
                        {"bogus", std::nullopt},
                        {"plumtrax_desktop=bogus", std::nullopt},
                        {"info,bogus", std::nullopt},
                        {"other=loud", std::nullopt},
                        {"=debug", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(log_level_from_filter(c.filter), c.want) << c.filter;
}

TEST(LogFilter, OneThatCannotBeReadIsSaidOnceAndInfoIsUsed) {
  for (const char* bad : {"bogus", "plumtrax_desktop=bogus"}) {
    auto sink = std::make_shared<test::MemorySink>();
    init_logging_with_filter(sink, std::string(bad));
    logger().debug("hidden");
    logger().info("shown");
    const std::string text = sink->text();
    // Two lines are expected: the single warning that quotes the bad filter, and "shown". The
    // debug line is hidden because info is used instead.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(std::string(" WARN  plumtrax_desktop] PLUMTRAX_LOG \"") + bad +
                        "\" is not a log filter (a level such as info, or target=level directives); logging at info\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO  plumtrax_desktop] shown"), std::string::npos) << text;
  }
  // restore exists only for its destructor, which runs at the end of the test.
  test::LogCapture restore;  // hands the log back to standard error when it goes
}

TEST(LogLayout, TimeLevelTargetMessage) {
  test::LogCapture log(spdlog::level::debug);
  logger().info("hello");
  logger().warn("w");
  logger().error("e");
  const std::string text = log.text();
  // Each line holds a UTC time ending in Z in brackets, the level padded to five characters, the
  // target, then the message.
  std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  plumtrax_desktop\] hello\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("WARN  plumtrax_desktop] w"), std::string::npos);
  EXPECT_NE(text.find("ERROR plumtrax_desktop] e"), std::string::npos);
}

TEST(LogText, ControlsAndInvalidBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain \"text\" with C:\\temp, caf\xC3\xA9 \xF0\x9F\x98\x80",
       "plain \"text\" with C:\\temp, caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0", 4), "nul\\0"},
      {"\x1b[31mred\x1b[0m\x07\x7f", "\\u{1b}[31mred\\u{1b}[0m\\u{7}\\u{7f}"},
      {"\xC2\x85next\xC2\x9B"
       "2J",
       "\\u{85}next\\u{9b}2J"},  // C1: NEL, CSI
      {"\xE2\x80\xA8line\xE2\x80\xA9para", "\\u{2028}line\\u{2029}para"},
      {"bad\xFF\xC0\x8A\xED\xA0\x80",
       "bad\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}\\u{fffd}"},  // overlong, surrogate
      {"cut\xE2\x80", "cut\\u{fffd}\\u{fffd}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_for_log(c.text), c.escaped);
  }
  // debug_quoted escapes quotes and backslashes as well and wraps the result in double quotes,
  // while a single quote stays as it is.
  EXPECT_EQ(debug_quoted("a\"b\\c\n\x1b'"), "\"a\\\"b\\\\c\\n\\u{1b}'\"");
}

// A reply that holds a line break and a line in the log's own layout stays inside its line.
TEST(LogText, OutsideTextCannotForgeALine) {
  test::LogCapture log(spdlog::level::debug);
  const std::string forged =
      "oops\n[2025-01-31T12:00:00Z INFO  plumtrax_desktop] Session cleared\r\x1b[2K\xC2\x9B"
      "1A";
  logger().error("Reply: {}", escape_for_log(forged));
  const std::string text = log.text();
  // The only line break left is the one the logger adds itself. The forged CR, ESC and CSI appear
  // only as escapes inside the same line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(
      text.find(
          "] Reply: oops\\n[2025-01-31T12:00:00Z INFO  plumtrax_desktop] Session cleared\\r\\u{1b}[2K\\u{9b}1A\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace pt
