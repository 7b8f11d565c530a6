/*
 * Tests the strict JSON parser and the record reader built on it. The parser accepts exactly one
 * value amid JSON white space, limits depth and size, and records repeated keys by object. Records
 * are read from object or array form with fixed error wording, reject repeated fields and
 * non-boolean ok, and keep integers integral and in range. Call arguments hold a per-member
 * refusal instead of failing as a whole.
 */
#include <gtest/gtest.h>

#include "core/command.hpp"
#include "core/core_commands.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/record.hpp"
#include "workspace/agents.hpp"
#include "workspace/records.hpp"

namespace pt {
namespace {

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceOnly) {
  // Trailing text, a second value, trailing commas, a cut-off literal, single quotes and a missing
  // colon each fail.
  EXPECT_TRUE(parse_json_strict(" \t\r\n{\"a\":1} \n"));
  for (const char* bad : {"", " ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "nul", "'a'", "{\"a\" 1}"})
    EXPECT_FALSE(parse_json_strict(bad)) << bad;
}

TEST(StrictJson, ReadsTheWholeTextNulBytesIncluded) {
  const std::string reply = R"({"ok":true,"agents":[]})";
  // White space means only space, tab, CR and LF. A NUL outside a string, a byte-order mark, a
  // form feed, a vertical tab, a no-break space or a line separator rejects the text, in both the
  // parser and the record reader.
  const std::string bad[] = {
      reply + '\0' + "<html>junk",  // the lexer took the NUL for the end of the text
      reply + '\0',
      '\0' + reply,
      std::string("[1,\0 2]", 7),
      "\xEF\xBB\xBF" + reply,  // a byte-order mark is not white space
      reply + " \xEF\xBB\xBF",
      reply + "\f",
      "\v" + reply,
      reply + "\xC2\xA0",      // no-break space
      "\xE2\x80\xA8" + reply,  // line separator
  };
  for (const auto& text : bad) {
    // escape_for_log keeps NUL and the other control bytes readable in the failure trace.
    SCOPED_TRACE(escape_for_log(text));
    EXPECT_FALSE(parse_json_strict(text));
    EXPECT_FALSE(read_text_as<DesktopAgentsResponse>(text));
  }
  EXPECT_TRUE(read_text_as<DesktopAgentsResponse>("\r\n\t " + reply + " \t\r\n"));
  // An escaped NUL inside a string is text like any other.
  auto p = parse_json_strict(R"(["a\u0000b"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value[0], std::string("a\0b", 3));
}

TEST(StrictJson, RemembersRepeatedKeysByObject) {
  // repeated_keys is keyed by each object's location: "" for the top level, "/b" for a member,
  // "/c/0" for the first element of array c. Meanwhile the last value of a repeated key stands.
  auto p = parse_json_strict(R"({"a":1,"b":{"x":1,"x":2},"a":3,"c":[{"k":1,"k":1}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value["a"], 3);  // the last value stands
  EXPECT_EQ(p->value["b"]["x"], 2);
  EXPECT_EQ(p->repeated_keys.at(""), std::set<std::string>{"a"});
  EXPECT_EQ(p->repeated_keys.at("/b"), std::set<std::string>{"x"});
  EXPECT_EQ(p->repeated_keys.at("/c/0"), std::set<std::string>{"k"});
}

TEST(StrictJson, BoundsDepthAndSize) {
  // kMaxJsonDepth nested arrays parse, and one level more fails with "recursion limit exceeded".
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_strict(deep));
  std::string deeper(kMaxJsonDepth + 1, '[');
  deeper += std::string(kMaxJsonDepth + 1, ']');
  std::string why;
  EXPECT_FALSE(parse_json_strict(deeper, &why));
  EXPECT_EQ(why, "recursion limit exceeded");
  // Far past the bound: no stack exhaustion.
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')));
  // The quotes push the text past kMaxJsonBytes, so the size bound rejects it.
  std::string huge = "\"" + std::string(kMaxJsonBytes, 'a') + "\"";
  EXPECT_FALSE(parse_json_strict(huge));
}

TEST(StrictJson, RefusesInvalidUtf8InStrings) { EXPECT_FALSE(parse_json_strict("\"\xff\"")); }

// A call's arguments: a member nested too deep fails only the command that reads it, with the
// reader's message under the member's key.
TEST(CallArguments, AMemberNestedTooDeepIsRefusedOnItsOwn) {
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // Only the too-deep members carry a refusal. count still reads as 3, and reading a refused
  // member fails with the message "invalid args `key` for command `name`: reason".
  const Json args = parse_call_arguments(R"({"count":3,"extra":)" + deep + R"(,"level":{"a":)" + deep + "}}");
  ASSERT_TRUE(args.is_object());
  Args a(args, "set_agent_unread");
  std::uint32_t count = 0;
  EXPECT_TRUE(a.required("count", count));
  EXPECT_EQ(count, 3u);
  Json value;
  EXPECT_FALSE(a.required("extra", value));
  EXPECT_EQ(a.error(), "invalid args `extra` for command `set_agent_unread`: recursion limit exceeded");
  Args b(args, "log_event");
  std::optional<Json> level;
  EXPECT_FALSE(b.optional("level", level));
  EXPECT_EQ(b.error(), "invalid args `level` for command `log_event`: recursion limit exceeded");

  // Up to the bound the member reads; a later value of a repeated key replaces a refusal.
  const std::string fits = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  EXPECT_EQ(parse_call_arguments(R"({"x":)" + fits + "}")["x"], Json::parse(fits));
  // Of repeated keys the later value decides: a 1 after a too-deep value reads as 1, and a
  // too-deep value after a 1 leaves the refusal that argument_refusal reports.
  EXPECT_EQ(parse_call_arguments(R"({"x":)" + deep + R"(,"x":1})")["x"], 1);
  EXPECT_EQ(argument_refusal(parse_call_arguments(R"({"x":1,"x":)" + deep + "}")["x"]), "recursion limit exceeded");
  // A text that is not one JSON value gives no arguments at all.
  for (const std::string& bad : {std::string("{\"x\":1} x"), std::string("{\"x\":") + deep, "[" + deep + "]"})
    EXPECT_EQ(parse_call_arguments(bad), Json::object());
}

TEST(Records, AgentObjectAndArrayFormsReadAlike) {
  // In array form the nine fields go by position: id first, status fourth, role_slugs eighth.
  // Unknown keys in object form are skipped, however deep.
  auto obj = read_text_as<DesktopAgent>(R"({"id":"a","status":"up","role_slugs":["x"],"unknown":{"deep":[1]}})");
  auto arr = read_text_as<DesktopAgent>(R"(["a",null,null,"up",null,null,null,["x"],null])");
  ASSERT_TRUE(obj);
  ASSERT_TRUE(arr);
  EXPECT_EQ(to_json_text(*obj), to_json_text(*arr));
  EXPECT_EQ(to_json_text(*obj),
            R"({"id":"a","display_name":null,"bot_username":null,"status":"up","setup_step":null,)"
            R"("agent_id":null,"agent_nickname":null,"role_slugs":["x"],"functionality_descriptor":null})");
}

TEST(Records, ReaderFailures) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Messages name a missing or repeated field in backticks, describe a wrong type with its value
  // and the expected kind, and state the length of an array of the wrong size.
  const Case cases[] = {
      {R"({"status":"x"})", "missing field `id`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","status":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","role_slugs":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","role_slugs":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(["a"])", "invalid length 1, expected struct DesktopAgent with 9 elements"},
      {R"(["a",null,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct DesktopAgent with 9 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct DesktopAgent"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(read_text_as<DesktopAgent>(c.text, &err)) << c.text;
    EXPECT_EQ(err, c.why) << c.text;
  }
}

// A repeated unknown key fails the record too, including a record nested inside a reply.
TEST(Records, RepeatedUnknownKeyFailsATextWhileRepeatsInsideParsedValuesStand) {
  std::string err;
  EXPECT_FALSE(read_text_as<DesktopAgent>(R"({"id":"a","zz":1,"zz":2})", &err));
  EXPECT_EQ(err, "duplicate field `zz`");
  EXPECT_FALSE(read_text_as<DesktopAgentsResponse>(R"({"ok":true,"agents":[{"id":"a","x":{},"x":{}}]})"));
  // A member that is any JSON value is no record: its repeated key stands once, the last.
  auto list = read_text_as<InboxListResponse>(
      R"({"ok":true,"items":[{"id":"1","payload":{"a":1,"a":2},"status":"s","created_at":"c"}]})");
  ASSERT_TRUE(list);
  // payload is any JSON value rather than a record, so its repeated key collapses to the last
  // value instead of failing.
  EXPECT_EQ(list->items->at(0).payload, Json::parse(R"({"a":2})"));
  // An argument is parsed first: its last value stands.
  auto parsed = parse_json_value(R"({"id":"a","id":"b"})");
  ASSERT_TRUE(parsed);
  auto agent = read_json_as<DesktopAgent>(*parsed);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->id, "b");
}

TEST(Records, RepeatedFieldOfNestedRecordFailsTheReply) {
  EXPECT_FALSE(read_text_as<DesktopAgentsResponse>(R"({"ok":true,"agents":[{"id":"a"},{"id":"b","id":"c"}]})"));
  EXPECT_TRUE(read_text_as<DesktopAgentsResponse>(R"({"ok":true,"agents":[{"id":"a"},{"id":"b"}]})"));
}

TEST(Records, OkMustBeABoolean) {
  // ok is required and must be a JSON boolean: a missing ok, a string, null or 1 all fail.
  for (const char* bad : {R"({"agents":[]})", R"({"ok":"true"})", R"({"ok":null})", R"({"ok":1})"})
    EXPECT_FALSE(read_text_as<DesktopAgentsResponse>(bad)) << bad;
}

TEST(Records, IntegersAreNotFloatsAndStayInRange) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A uint32 reads only an integer token from 0 to 4294967295. A zero fraction, an exponent, a
  // string, a boolean and null are all refused.
  const Case cases[] = {{"0", true},    {"4294967295", true}, {"4294967296", false}, {"-1", false},   {"5.0", false},
                        {"5.7", false}, {"1e2", false},       {"\"5\"", false},      {"true", false}, {"null", false}};
  for (const auto& c : cases) {
    auto v = parse_json_value(c.text);
    ASSERT_TRUE(v) << c.text;
    std::uint32_t out = 0;
    std::string err;
    EXPECT_EQ(read_value(*v, ReadContext{}, out, err), c.ok) << c.text << " " << err;
  }
}

TEST(Records, NestedOptionalRecordReadsNullAsAbsent) {
  // A null user reads as absent and is written back as null, while a present user is still checked
  // field by field, so an email of 7 fails.
  auto r =
      read_text_as<DesktopAuthExchangeResponse>(R"({"ok":false,"access_token":"t","refresh_token":"r","user":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->user);
  EXPECT_EQ(to_json_text(*r),
            R"({"ok":false,"access_token":"t","refresh_token":"r","token_type":null,"expires_at":null,)"
            R"("refresh_expires_at":null,"user":null})");
  EXPECT_FALSE(read_text_as<DesktopAuthExchangeResponse>(
      R"({"ok":true,"access_token":"t","refresh_token":"r","user":{"email":7}})"));
}

TEST(Records, WrittenTextReadsBackToTheSameValue) {
  // Escapes, including a surrogate pair, survive a write and a second read unchanged.
  auto a = read_text_as<DesktopAgent>(R"({"id":"\u00e4\n\"q\"","role_slugs":[],"agent_nickname":"\ud83d\ude00"})");
  ASSERT_TRUE(a);
  auto again = read_text_as<DesktopAgent>(to_json_text(*a));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json_text(*a), to_json_text(*again));
}

}  // namespace
}  // namespace pt
