// The framework's pieces that run without a display: the asset lookup, the event message and
// the events held for a page that does not listen yet.
#include <gtest/gtest.h>

#include "framework/assets.hpp"
#include "framework/bridge.hpp"
#include "framework/services.hpp"

namespace pt::fw {
namespace {

// Each path here has no file of its own, or climbs out with "..", or is empty; every one must
// resolve to the same resource as /index.html, compared as text.
TEST(Assets, LookupFallsBackToTheEntryPage) {
  auto entry = find_asset("/index.html");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mime, "text/html");
  for (const char* path : {"/", "/settings", "/no/such/file.js", "/assets", "/../index.html", ""}) {
    auto a = find_asset(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->resource.toStdString(), entry->resource.toStdString()) << path;
  }
}

// Extensions match without regard to case ("/logo.PNG"), ".woff" and ".woff2" are told apart, and
// both an unknown extension and no dot at all give the generic binary type.
TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {{"/a/index.html", "text/html"},
                        {"/assets/x.js", "text/javascript"},
                        {"/assets/x.css", "text/css"},
                        {"/f.woff2", "font/woff2"},
                        {"/f.woff", "font/woff"},
                        {"/logo.PNG", "image/png"},
                        {"/x.unknown", "application/octet-stream"},
                        {"/noext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.path).toStdString(), c.mime) << c.path;
}

TEST(EventMessage, CarriesThePayloadAsWritten) {
  // A record's keys in declaration order, not sorted; spacing and number forms untouched.
  const std::string record =
      R"({"path":"/tmp/a","filename":"a","status":"failed","index":0,"total":2,"error":"x","file_id":null})";
  // The payload is spliced in unchanged after "payload":, so the expected text is the fixed
  // envelope, then the record string, then one closing brace.
  EXPECT_EQ(event_message("loftbin-upload-progress", 7, record),
            R"({"event":"loftbin-upload-progress","id":7,"payload":)" + record + "}");
  EXPECT_EQ(event_message("e", 1, R"([ "b" , 1.50 ])"), R"({"event":"e","id":1,"payload":[ "b" , 1.50 ]})");
  EXPECT_EQ(event_message("e", 1, "null"), R"({"event":"e","id":1,"payload":null})");
}

// Empty text, an unclosed object, two values side by side, a value with a trailing extra, stray
// braces and a cut-short literal each become null.
TEST(EventMessage, ReplacesAPayloadThatIsNotJsonWithNull) {
  for (const char* bad : {"", "{", R"({"a":1} {"b":2})", R"({"a":1}, "x")", "} {", "nul"})
    EXPECT_EQ(event_message("e", 2, bad), R"({"event":"e","id":2,"payload":null})") << bad;
  // The event name, unlike the payload, is escaped as a JSON string, so its quote comes out as \".
  EXPECT_EQ(event_message("a\"b", 3, "1"), R"({"event":"a\"b","id":3,"payload":1})");
}

TEST(HeldEvents, KeepsEachNameInOrderUntilTakenOnce) {
  HeldEvents held;
  // Events are grouped by name and each name keeps its arrival order; hold returns true while
  // there is room.
  EXPECT_TRUE(held.hold("pt-loftbin-cli-upload", R"(["/a"])"));
  EXPECT_TRUE(held.hold("pt-deep-link-forwarded", R"(["plumtrax://auth/callback?x"])"));
  EXPECT_TRUE(held.hold("pt-loftbin-cli-upload", R"(["/b"])"));
  EXPECT_TRUE(held.holds("pt-loftbin-cli-upload"));
  EXPECT_FALSE(held.holds("quick-invoke"));
  // Taking a name with nothing held gives an empty list and leaves every other name's events in
  // place.
  EXPECT_TRUE(held.take("quick-invoke").empty());
  EXPECT_EQ(held.take("pt-loftbin-cli-upload"), (std::vector<std::string>{R"(["/a"])", R"(["/b"])"}));
  EXPECT_TRUE(held.take("pt-loftbin-cli-upload").empty());  // once
  EXPECT_FALSE(held.holds("pt-loftbin-cli-upload"));
  EXPECT_EQ(held.size(), 1u);  // the other name's event waits for its own listener
  EXPECT_EQ(held.take("pt-deep-link-forwarded"), (std::vector<std::string>{R"(["plumtrax://auth/callback?x"])"}));
  EXPECT_EQ(held.size(), 0u);
}

TEST(HeldEvents, TheOldestMakesRoomPastTheLimit) {
  // With a limit of two the third hold returns false and the oldest event held, "1", makes room,
  // so take("e") yields only "3" while "f" keeps "2".
  HeldEvents held(2);
  EXPECT_TRUE(held.hold("e", "1"));
  EXPECT_TRUE(held.hold("f", "2"));
  EXPECT_FALSE(held.hold("e", "3"));
  EXPECT_EQ(held.take("e"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(held.take("f"), (std::vector<std::string>{"2"}));
}

TEST(AnswerParts, CutsALongAnswerBetweenCharactersAndLosesNothing) {
  // "é" is two bytes, "’" three, "😀" four: parts of 4 bytes cut inside each of them
  struct Case {
    std::string text;
    std::size_t part_bytes;
    std::vector<std::string> parts;
  };
  // Trace of "abcé" at 4 bytes: "abc" is 3 bytes, and é's two bytes would make 5, so the cut falls
  // before é. A part may be shorter than the limit but never splits a character, and empty text
  // gives one empty part.
  const Case cases[] = {
      {"", 4, {""}},
      {"abcd", 4, {"abcd"}},
      {"abcdefgh", 4, {"abcd", "efgh"}},
      {"abcé", 4, {"abc", "é"}},
      {"ab’cd", 4, {"ab", "’c", "d"}},
      {"a😀b", 4, {"a", "😀", "b"}},
      {"😀😀", 4, {"😀", "😀"}},
      {"é😀’", 5, {"é", "😀", "’"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_parts(c.text, c.part_bytes), c.parts) << c.text;

  // a list of twenty thousand names: each part within its size, whole characters only, the whole again when joined
  std::string text = "[";
  // Each entry mixes two-, three- and four-byte characters, so the cuts at kAnswerPartBytes are
  // likely to land inside one.
  for (int i = 0; i < 20000; ++i) text += R"({"filename":"Übersicht ’)" + std::to_string(i) + R"( 😀.pdf"},)";
  text.back() = ']';
  const auto parts = answer_parts(text, kAnswerPartBytes);
  EXPECT_GT(parts.size(), 2u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), kAnswerPartBytes);
    // A first byte of the form 10xxxxxx is a UTF-8 continuation byte, meaning the part before was
    // cut mid-character. The QString round trip only returns the same bytes when the part is valid
    // UTF-8 on its own.
    EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80u);
    EXPECT_TRUE(QString::fromStdString(p).toStdString() == p);
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

TEST(NotificationBody, EscapedOnlyWhereTheServerReadsMarkup) {
  const QString text = QStringLiteral(R"(<a href="https://x.test">win</a> & <img src=x> 3 < 4 > 2 &amp; "q")");
  // Without markup the text is returned untouched. With it, only <, > and & are replaced and
  // quotes stay, so an existing "&amp;" is escaped again.
  EXPECT_EQ(notification_body(text, false), text);
  EXPECT_EQ(notification_body(text, true).toStdString(),
            R"(&lt;a href="https://x.test"&gt;win&lt;/a&gt; &amp; &lt;img src=x&gt; 3 &lt; 4 &gt; 2 &amp;amp; "q")");
  EXPECT_EQ(notification_body(QString(), true), QString());
}

}  // namespace
}  // namespace pt::fw
