/*
 * Tests the pure rules behind workspace commands: the proxy path guard, method upper-casing, reply
 * snippets and charset decoding, the debug form of optional text, bot refusal texts, path
 * templates and the Json shapes of records. Every test is a table of inputs with expected outputs,
 * checked against plain function results with no network or shell involved.
 */
#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "core/charset.hpp"
#include "workspace/commands.hpp"

namespace pt {
namespace {

// proxy_path_refusal returns nullopt to admit, or one of two refusal texts. The prefix must match
// exactly and be followed by the end, "/" or "?"; "#", extra letters and other letter case fall
// outside. In the path part, "." and ".." segments in any mix of literal and %2e spelling are
// refused, as are segments such as "..." and "..y", and any backslash, literal or %5c. Segments
// split at %2F or %5C, or cut at ";", are checked the same way. Dots inside a name such as "a..b"
// and anything after "?" or "#" are admitted.
TEST(ProxyGuard, AdmitsOnlyThePrefixAndRefusesEverySpellingOfDotSegments) {
  const std::string outside = "Refusing to proxy non-tasks path", parent(kParentSegmentsText);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/app/tasks", std::nullopt},
      {"/app/tasks/", std::nullopt},
      {"/app/tasks?", std::nullopt},
      {"/app/tasks/meta", std::nullopt},
      {"/app/tasks?q=a..b&tag=x", std::nullopt},
      {"/app/tasks/a..b", std::nullopt},
      {"/app/tasks/.a/b.", std::nullopt},
      {"/app/tasks/%2e%41", std::nullopt},
      {"/app/tasks/%2", std::nullopt},
      {"/app/tasks/%2F", std::nullopt},
      {"/app/tasks/a;b/c;d=1", std::nullopt},
      {"/app/tasks/x%2F.a%2F..b", std::nullopt},
      // The query and the fragment are not resolved: dots and backslashes there stay admitted.
      {"/app/tasks?r=/..", std::nullopt},
      {"/app/tasks?x=%2E%2E", std::nullopt},
      {"/app/tasks?q=C:\\temp\\..\\x", std::nullopt},
      {"/app/tasks?q=C%3A%5Ctemp&tag=a%5Cb", std::nullopt},
      {"/app/tasks?q=.&r=..", std::nullopt},
      {"/app/tasks/x#/../..", std::nullopt},
      {"/app/tasksx", outside},
      {"/app/tasks#", outside},
      {"/app/task", outside},
      {"/App/tasks", outside},
      {"", outside},
      {"/app/tasks/..", parent},
      {"/app/tasks/../x", parent},
      {"/app/tasks/...", parent},
      {"/app/tasks/x/..y", parent},
      {"/app/tasks/..?q=1", parent},
      {"/app/tasks/%2e%2e", parent},
      {"/app/tasks/%2E%2e", parent},
      {"/app/tasks/%2e%2E", parent},
      {"/app/tasks/%2e%2E#x", parent},
      {"/app/tasks/.%2e", parent},
      {"/app/tasks/%2E.", parent},
      {"/app/tasks/.", parent},
      {"/app/tasks/./x", parent},
      {"/app/tasks/%2e", parent},
      {"/app/tasks/%2E/x", parent},
      {"/app/tasks/a\\b", parent},
      {"/app/tasks/a%5cb", parent},
      {"/app/tasks/a%5Cb", parent},
      {"/app/tasks/a\\b?q=1", parent},
      // An escaped slash or backslash ends a segment; a ";" parameter hides no dot segment.
      {"/app/tasks/x%2F..%2F..%2Fteam/agents", parent},
      {"/app/tasks/x%2f..", parent},
      {"/app/tasks/x%2F.%2Fy", parent},
      {"/app/tasks/x%2F.", parent},
      {"/app/tasks/x%5c..", parent},
      {"/app/tasks/..;x/admin", parent},
      {"/app/tasks/.%2e;x/admin", parent},
      {"/app/tasks/%2E.;x=1", parent},
      {"/app/tasks/.;x/admin", parent},
      {"/app/tasks/x%2F.%2E;a?q", parent},
      {"/app/tasks/..%3Bx", parent},
  };
  for (const auto& [path, refusal] : cases) {
    SCOPED_TRACE(path);
    // Each case is traced with its path, so a failure names the spelling that slipped through or
    // was wrongly refused.
    EXPECT_EQ(proxy_path_refusal(kTasksProxy, path), refusal);
  }
  // The quick-chat guard has its own prefix and refusal text, and a longer word such as
  // "quick-chats" is outside it.
  EXPECT_EQ(proxy_path_refusal(kQuickChatProxy, "/app/quick-chats"), "Refusing to proxy non-quick-chat path");
  EXPECT_EQ(proxy_path_refusal(kQuickChatProxy, "/app/quick-chat?c=1"), std::nullopt);
}

// Every path the tasks board, the task editor and the quick chat build: ids through
// encodeURIComponent, the board's query through URLSearchParams.
TEST(ProxyGuard, AdmitsEveryPathThePageBuilds) {
  // Any refusal among these would break a page request that the guard exists to let through.
  const char* const tasks[] = {
      "/app/tasks",
      "/app/tasks/meta",
      "/app/tasks/clear",
      "/app/tasks/42",
      "/app/tasks/42/comments",
      "/app/tasks/6f1c2a9e-8b7d-4c3e-9a51-0d2b7e4f8c11/move",
      "/app/tasks/t_1.v2~x/reorder",
      "/app/tasks/a%20b%2Fc%3Fd%23e%25f",  // "a b/c?d#e%f"
      "/app/tasks/%5Btask%5D%3B1",         // "[task];1"
      "/app/tasks/caf%C3%A9%20%E2%9C%93",  // "café ✓"
      "/app/tasks/x..",
      "/app/tasks?assigneeAgentId=agent-7",
      "/app/tasks?assigneeUserId=u%3A1&tag=urgent&q=fix+the+build",
      "/app/tasks?unassigned=1",
      "/app/tasks?q=C%3A%5Ctemp",             // a search for C:\temp
      "/app/tasks?tag=back%5Cslash",          // a tag holding a backslash
      "/app/tasks?q=..%2F..%2Fetc%2Fpasswd",  // a search for ../../etc/passwd
      "/app/tasks?q=.&tag=..",
      "/app/tasks?q=%252e%252e+%25+%26+%3D+%3F+%23",  // a search for "%2e%2e % & = ? #"
      "/app/tasks?tag=%F0%9F%9A%80&q=%E2%80%A8",
  };
  for (const char* path : tasks) {
    SCOPED_TRACE(path);
    EXPECT_EQ(proxy_path_refusal(kTasksProxy, path), std::nullopt);
  }
  for (const char* path : {"/app/quick-chat", "/app/quick-chat/conversations", "/app/quick-chat/conversations/17",
                           "/app/quick-chat/conversations/c%2F1%3B2", "/app/quick-chat/conversations/x.y"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(proxy_path_refusal(kQuickChatProxy, path), std::nullopt);
  }
}

// Unlike upper_ascii, Unicode mappings apply here, including one-to-many ones, so the output can
// be longer than the input. Invalid bytes are kept.
TEST(ProxyGuard, MethodsAreUpperCasedAsUnicode) {
  EXPECT_EQ(upper_case("get"), "GET");
  EXPECT_EQ(upper_case(" pAtCh "), " PATCH ");
  EXPECT_EQ(upper_case("po\xC5\xBFt"), "POST");  // long s
  EXPECT_EQ(upper_case("stra\xC3\x9F"
                       "e"),
            "STRASSE");  // sharp s
  EXPECT_EQ(upper_case("caf\xC3\xA9"), "CAF\xC3\x89");
  EXPECT_EQ(upper_case("\xFF"
                       "a"),
            "\xFF"
            "A");  // not UTF-8: kept as it is
  EXPECT_EQ(upper_case(""), "");
}

// The cap is 160 characters, not bytes, and "..." is added only when something was cut. An empty
// body gives a fixed message. 160 two-byte characters (320 bytes) are kept whole. 159 "a" plus a
// four-byte character plus "b" is 161 characters, so the cut falls after the four-byte character.
TEST(FeedSnippet, CountsCharactersAndMarksCuts) {
  std::string e160;
  for (int i = 0; i < 160; ++i) e160 += "\xC3\xA9";
  EXPECT_EQ(snippet_of(""), "empty response body");
  EXPECT_EQ(snippet_of(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(snippet_of(std::string(161, 'a')), std::string(160, 'a') + "...");
  EXPECT_EQ(snippet_of(e160), e160);
  EXPECT_EQ(snippet_of(e160 + "\xF0\x9F\x98\x80"), e160 + "...");
  EXPECT_EQ(snippet_of(std::string(159, 'a') + "\xF0\x9F\x98\x80" + "b"),
            std::string(159, 'a') + "\xF0\x9F\x98\x80...");
}

// The charset parameter is found among any parameters, quoted or not, in any case. An unknown or
// missing charset falls back to lossy UTF-8, where an encoded surrogate yields one replacement per
// byte. A UTF-8 byte-order mark overrides the declared charset and is dropped. A UTF-16LE mark
// selects UTF-16LE with no content type. An unpaired UTF-16 surrogate becomes a single
// replacement.
TEST(FeedSnippet, DecodesInTheReplysCharset) {
  struct Case {
    std::string body, content_type, text;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"a\xFF"
       "b\xC3",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "text/plain; charset=utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xE9 \x80", "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; format=flowed; charset=windows-1252", "caf\xC3\xA9"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\0h\xD8\x3D\xDE\x00", 6), "text/plain; charset=UTF-16BE", "h\xF0\x9F\x98\x80"},
      {std::string("\x3D\xD8"
                   "a\0",
                   4),
       "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD"
       "a"},
      {"caf\xE9", "text/plain; charset=x-unknown", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {std::string("\xFF\xFEo\0k\0", 6), "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
  }
}

TEST(InboxLog, SourceUrlInDebugForm) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(std::string()), "Some(\"\")");
  EXPECT_EQ(debug_optional_text(std::string("https://x.example/?q='a'")), "Some(\"https://x.example/?q='a'\")");
  EXPECT_EQ(debug_optional_text(std::string("a\"b\\c")), "Some(\"a\\\"b\\\\c\")");
  EXPECT_EQ(debug_optional_text(std::string("\t\r\n", 3) + std::string(1, '\0')), "Some(\"\\t\\r\\n\\0\")");
  EXPECT_EQ(debug_optional_text(std::string("\x1b[31m\x7f\xC2\x85")), "Some(\"\\u{1b}[31m\\u{7f}\\u{85}\")");
  EXPECT_EQ(debug_optional_text(std::string("\xC3\xA4\xE2\x80\xA8")), "Some(\"\xC3\xA4\\u{2028}\")");
  EXPECT_EQ(debug_optional_text(std::string("a\xFF")), "Some(\"a\\u{fffd}\")");
}

// The first flag wins over the quantity flag, and each flag counts only when it is boolean true. A
// quantity refusal is written as QUANTITY_CONFIRM:current:required; with an out-of-range current
// value and no required value it reads 0:1. Otherwise the reply's "error" text is used, and
// failing that the fixed text, also for non-object replies.
TEST(ManagedBots, RefusalsInOrder) {
  const std::string fixed = "Failed to create agent";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"requires_telegram_link":true,"requires_quantity_confirmation":true,"error":"e"})", "TELEGRAM_REQUIRED"},
      {R"({"requires_quantity_confirmation":true,"current_quantity":2,"required_quantity":3,"error":"e"})",
       "QUANTITY_CONFIRM:2:3"},
      {R"({"requires_quantity_confirmation":true,"current_quantity":18446744073709551615})", "QUANTITY_CONFIRM:0:1"},
      {R"({"requires_quantity_confirmation":1,"error":"e"})", "e"},
      {R"({"requires_telegram_link":"true"})", fixed},
      {R"("TELEGRAM_REQUIRED")", fixed},
      {"null", fixed},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(managed_bot_refusal(Json::parse(reply), fixed), text);
  }
}

// path_keys lists placeholder names in order. fill_path percent-encodes each value whole, so "/"
// becomes %2F, space %20 and "%" %25, even inside the query. An empty value is allowed, but "."
// and ".." are refused as identifiers, since as a segment they would act as dot segments.
TEST(ServicePaths, IdentifiersAreEncodedAsOneSegmentAndQueryValuesAsValues) {
  EXPECT_EQ(path_keys("/a/{agentId}/n/{noteId}"), (std::vector<std::string>{"agentId", "noteId"}));
  auto filled = fill_path("/a/{x}/n/{y}?t={z}", {{"x", "a/b c"}, {"y", ""}, {"z", "../%"}});
  ASSERT_FALSE(failed(filled));
  EXPECT_EQ(std::get<std::string>(filled), "/a/a%2Fb%20c/n/?t=..%2F%25");
  for (const char* bad : {".", ".."}) {
    auto refused = fill_path("/a/{x}", {{"x", bad}});
    ASSERT_TRUE(failed(refused));
    EXPECT_EQ(std::get<Outcome>(refused).text, "Invalid identifier: \"" + std::string(bad) + "\"");
  }
}

// An object with only a payload gets the defaults source "desktop" and client_version kAppVersion.
// It is written with fields in a fixed order and nested keys sorted. The array form takes seven
// elements (defaults fill the rest) or nine (the given values, even null). Six or ten elements, or
// a field of the wrong type, are rejected.
TEST(WorkspaceRecords, InboxPayloadDefaultsAndArrayForm) {
  auto read = [](const char* text) { return read_json_as<InboxSubmitPayload>(Json::parse(text)); };
  auto only_payload = read(R"({"payload":{"b":1,"a":2}})");
  ASSERT_TRUE(only_payload);
  EXPECT_EQ(to_json_text(*only_payload),
            R"({"source_url":null,"page_title":null,"selected_text":null,"intent":null,"payload":{"a":2,"b":1},)"
            R"("tags":null,"notes":null,"source":"desktop","client_version":")" +
                std::string(kAppVersion) + R"("})");
  auto seven = read(R"([null,null,null,null,[1],null,null])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->source, "desktop");
  EXPECT_EQ(seven->client_version, kAppVersion);
  auto nine = read(R"([null,null,null,null,null,null,null,"web",null])");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->source, "web");
  EXPECT_EQ(nine->client_version, std::nullopt);
  std::string err;
  EXPECT_FALSE(read_json_as<InboxSubmitPayload>(Json::parse(R"([null,null,null,null,null,null])"), &err));
  EXPECT_EQ(err, "invalid length 6, expected struct InboxSubmitPayload with 9 elements");
  EXPECT_FALSE(read(R"([null,null,null,null,null,null,null,"s",null,1])"));
  EXPECT_FALSE(read(R"({"payload":1,"tags":"a"})"));
  EXPECT_FALSE(read(R"({"payload":1,"intent":2})"));
}

// Reading takes camelCase keys and requires isConnected, so a snake_case spelling reports it
// missing. Writing uses snake_case and writes null for every absent field.
TEST(WorkspaceRecords, ConnectedAppsReadCamelCaseAndWriteSnakeCase) {
  auto t = read_json_as<ComposioToolkit>(
      Json::parse(R"({"slug":"s","isConnected":true,"connectedAccounts":[{"id":"c","displayLabel":"L"}]})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(to_json_text(*t),
            R"({"slug":"s","name":null,"logo":null,"description":null,"is_connected":true,"connected_accounts":)"
            R"([{"id":"c","toolkit_slug":null,"toolkit_name":null,"toolkit_logo_url":null,"status":null,)"
            R"("connected_at":null,"display_label":"L"}]})");
  std::string err;
  EXPECT_FALSE(
      read_json_as<ComposioToolkit>(Json::parse(R"({"slug":"s","is_connected":true,"connectedAccounts":[]})"), &err));
  EXPECT_EQ(err, "missing field `isConnected`");
  EXPECT_FALSE(read_json_as<ComposioConnectedAccount>(Json::parse(R"([1,2])"), &err));
  EXPECT_EQ(err, "invalid length 2, expected struct ComposioConnectedAccount with 7 elements");
}

// Two elements leave the body absent and three supply it; four, or an object whose path is not a
// string, are rejected. ProxyResult writes status then json, with the json keys sorted.
TEST(WorkspaceRecords, ProxyArgumentsTakeTwoOrThreeValues) {
  auto two = read_json_as<TasksRequestArgs>(Json::parse(R"(["GET","/app/tasks"])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, std::nullopt);
  auto three = read_json_as<TasksRequestArgs>(Json::parse(R"(["POST","/app/tasks",{"a":1}])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->body, Json::parse(R"({"a":1})"));
  EXPECT_FALSE(read_json_as<TasksRequestArgs>(Json::parse(R"(["GET","/app/tasks",null,1])")));
  EXPECT_FALSE(read_json_as<TasksRequestArgs>(Json::parse(R"({"method":"GET","path":5})")));
  EXPECT_EQ(to_json_text(ProxyResult{404, Json::parse(R"({"z":1,"a":null})")}),
            R"({"status":404,"json":{"a":null,"z":1}})");
}

// The list is all elements or nothing: a single bad element, a key holding a non-array, or a top
// level that is not an object each yield an empty list.
TEST(WorkspaceRecords, LenientListsEmptyOnAnyBadElement) {
  EXPECT_EQ(lenient_list<AgentNote>(Json::parse(R"({"notes":[{"id":"a"},{"id":"b"}]})"), "notes").size(), 2u);
  EXPECT_TRUE(lenient_list<AgentNote>(Json::parse(R"({"notes":[{"id":"a"},{"id":null}]})"), "notes").empty());
  EXPECT_TRUE(lenient_list<AgentNote>(Json::parse(R"({"notes":{"id":"a"}})"), "notes").empty());
  EXPECT_TRUE(lenient_list<AgentNote>(Json::parse(R"([{"id":"a"}])"), "notes").empty());
}

}  // namespace
}  // namespace pt
