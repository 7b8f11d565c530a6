/*
 * Tests the Loftbin storage records and their helpers. Replies and file entries are read from JSON
 * in object or array form, with exact error texts, and written back. The remaining tests cover
 * file name and id cleaning, MIME types by extension, an upload's local name, trimmed error bodies
 * and the list query string.
 */
#include <gtest/gtest.h>

#include "files/loftbin.hpp"
#include "files/loftbin_records.hpp"
#include "files/mime_types.hpp"
#include "files/upload.hpp"

namespace pt {
namespace {

// Wraps a raw JSON fragment as the entry's only member, so each case exercises file_size on its
// own.
std::string entry_with_size(const std::string& size_json) { return R"({"file_size":)" + size_json + "}"; }

TEST(LoftbinFileSize, NumbersAndTexts) {
  // file_size accepts null as absent, JSON integers, and decimal strings with an optional sign and
  // leading zeros, across the whole int64 range in both forms. For example "0007" reads as 7 and
  // "-0" reads as 0.
  const std::pair<std::string, std::optional<std::int64_t>> good[] = {
      {"null", std::nullopt},
      {"2048", 2048},
      {"\"2048\"", 2048},
      {"-5", -5},
      {"\"+15\"", 15},
      {"\"0007\"", 7},
      {"\"-12\"", -12},
      {"\"-0\"", 0},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [json, value] : good) {
    std::string err;
    auto e = read_text_as<LoftbinFileEntry>(entry_with_size(json), &err);
    ASSERT_TRUE(e) << json << " " << err;
    EXPECT_EQ(e->file_size.bytes, value) << json;
  }
  // A number with a fraction or exponent is reported as "i64 overflow", even one as exact as
  // 2048.0. A string must hold only an optional sign and digits, with no spaces or separators. A
  // string out of range gets the "cannot parse" message rather than the overflow one.
  const std::pair<std::string, std::string> bad[] = {
      {"2048.0", "i64 overflow"},
      {"2.048e3", "i64 overflow"},
      {"9223372036854775808", "i64 overflow"},
      {"-9223372036854775809", "i64 overflow"},
      {"\" 2048\"", "cannot parse ' 2048' as i64"},
      {"\"2,048\"", "cannot parse '2,048' as i64"},
      {"\"20.48\"", "cannot parse '20.48' as i64"},
      {"\"\"", "cannot parse '' as i64"},
      {"\"+\"", "cannot parse '+' as i64"},
      {"\"+-1\"", "cannot parse '+-1' as i64"},
      {"\"9223372036854775808\"", "cannot parse '9223372036854775808' as i64"},
      {"\"-9223372036854775809\"", "cannot parse '-9223372036854775809' as i64"},
  };
  for (const auto& [json, message] : bad) {
    std::string err;
    EXPECT_FALSE(read_text_as<LoftbinFileEntry>(entry_with_size(json), &err)) << json;
    EXPECT_EQ(err, message) << json;
  }
  for (const char* json : {"true", "[1]", "{\"a\":1}"}) {
    std::string err;
    EXPECT_FALSE(read_text_as<LoftbinFileEntry>(entry_with_size(json), &err)) << json;
    // rfind with position 0 equal to 0 checks only that the message starts with the prefix; the
    // rest names the offending type.
    EXPECT_EQ(err.rfind("unexpected type for i64 field: ", 0), 0u) << err;
  }
}

TEST(LoftbinFileEntry, FormsAndWriting) {
  // Unknown keys are skipped. The string size is written back as a number, and every absent
  // optional field is written as null in a fixed field order.
  auto e = read_text_as<LoftbinFileEntry>(R"({"file_size":"2048","unknown":[1,2]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(to_json_text(*e),
            R"({"id":null,"filename":null,"file_size":2048,"file_size_formatted":null,"mime_type":null,)"
            R"("created_at":null,"is_public":null,"share_url":null,"shared_at":null})");
  std::string err;
  EXPECT_FALSE(read_text_as<LoftbinFileEntry>(R"({"id":"a","filename":"b"})", &err));
  EXPECT_EQ(err, "missing field `file_size`");
  EXPECT_FALSE(read_text_as<LoftbinFileEntry>(R"({"file_size":1,"file_size":2})", &err));
  EXPECT_EQ(err, "duplicate field `file_size`");
  // is_public must be a JSON boolean, so the string "true" fails.
  EXPECT_FALSE(read_text_as<LoftbinFileEntry>(R"({"file_size":1,"is_public":"true"})", &err));
  // In array form, fields are taken by position in declaration order: the third element is
  // file_size and the seventh is is_public. Exactly nine elements are required.
  auto arr = read_text_as<LoftbinFileEntry>(R"(["a","b","7",null,null,null,true,null,null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->file_size.bytes, 7);
  EXPECT_EQ(arr->is_public, true);
  EXPECT_FALSE(read_text_as<LoftbinFileEntry>(R"(["a","b",7,null,null,null,true,null])", &err));
  EXPECT_EQ(err, "invalid length 8, expected struct LoftbinFileEntry with 9 elements");
  EXPECT_FALSE(read_text_as<LoftbinFileEntry>("5", &err));
  EXPECT_EQ(err, "invalid type: integer `5`, expected struct LoftbinFileEntry");
}

TEST(LoftbinReplies, ArrayFormsAndDefaults) {
  // A list reply is an array of ok and files with an optional trailing total. files may be null,
  // but one element alone is too short. A total of 1.0 is refused as not an integer.
  auto list = read_text_as<LoftbinListResponse>(R"([true,[]])");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->total);
  EXPECT_TRUE(read_text_as<LoftbinListResponse>(R"([true,null,3])"));
  EXPECT_FALSE(read_text_as<LoftbinListResponse>(R"([true])"));
  EXPECT_FALSE(read_text_as<LoftbinListResponse>(R"({"ok":true,"total":1.0})"));
  // A missing disabled count defaults to 0 in array form.
  auto all = read_text_as<LoftbinDisableAllResponse>(R"([true])");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->disabled, 0);
  std::string err;
  EXPECT_FALSE(read_text_as<LoftbinShareResponse>(R"([true])", &err));
  EXPECT_EQ(err, "invalid length 1, expected struct LoftbinShareResponse with 2 elements");
  EXPECT_FALSE(read_text_as<LoftbinUploadResponse>(R"({"ok":"yes"})"));
  // One entry in files without file_size fails the whole reply.
  EXPECT_FALSE(read_text_as<LoftbinUploadResponse>(R"({"ok":true,"files":[{"file_size":1},{"id":"x"}]})"));
}

TEST(LoftbinResults, Writing) {
  EXPECT_EQ(to_json_text(LoftbinUploadResult{}), R"({"ok":true,"uploaded":[],"failed":[]})");
  LoftbinUploadProgress p{"/a b", "a b", "started", 0, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(p),
            R"({"path":"/a b","filename":"a b","status":"started","index":0,"total":3,"error":null,"file_id":null})");
  EXPECT_EQ(to_json_text(LoftbinListResult{{}, 7}), R"({"files":[],"total":7})");
}

TEST(SanitizeNames, KeepLettersDigitsAndTheirMarks) {
  // Letters and digits of any script are kept, along with combining marks counted as alphabetic,
  // and ".", "-" and "_". Every other character becomes one "_", whatever its byte length. For
  // example "a©b😀c" gives "a_b_c". Slashes become "_" while dots stay, so "../../etc/passwd" keeps
  // no separator.
  const std::pair<std::string, std::string> names[] = {
      {"Q3 report (final).pdf", "Q3_report__final_.pdf"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"résumé 2024.pdf", "résumé_2024.pdf"},
      {"報告書.pdf", "報告書.pdf"},
      {"½²Ⅻ٣", "½²Ⅻ٣"},
      {"a©b😀c", "a_b_c"},
      {"", ""},
      {"a_b-c.d~e", "a_b-c.d_e"},
      {"tab\there", "tab_here"},
      {"\u0345x\u00B7y", "\u0345x_y"},                           // Alphabetic though a mark; middle dot is punctuation
      {"\U0001E4D0\U0001E4F0.txt", "\U0001E4D0\U0001E4F0.txt"},  // a letter and a digit new in Unicode 15
  };
  for (const auto& [in, out] : names) EXPECT_EQ(sanitize_file_name(in), out) << in;
  // Ids also turn dots into "_", and each invalid byte becomes its own "_", so "\xff\xfe" gives
  // "__".
  EXPECT_EQ(sanitize_file_id("3f2a-7b.final"), "3f2a-7b_final");
  EXPECT_EQ(sanitize_file_id("../.."), "_____");
  EXPECT_EQ(sanitize_file_id("a_b"), "a_b");
  EXPECT_EQ(sanitize_file_id("a.b"), "a_b");
  EXPECT_EQ(sanitize_file_id("\xff\xfe"), "__");
}

TEST(MimeTypes, ByExtensionIgnoringCase) {
  // Only the part after the last dot counts, compared without case. A name with no extension, a
  // lone leading dot or a trailing dot gets the default type, while ".hidden.png" still gets
  // image/png.
  const std::pair<const char*, const char*> cases[] = {
      {"a.pdf", "application/pdf"},
      {"A.PDF", "application/pdf"},
      {"photo.JpG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"README", kDefaultMimeType},
      {".bashrc", kDefaultMimeType},
      {"name.", kDefaultMimeType},
      {"x.unknownext", kDefaultMimeType},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".hidden.png", "image/png"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for_name(name), type) << name;
}

TEST(UploadLocalName, LastComponentOrFile) {
  // The name is the last component after trailing slashes and "." steps are dropped. For example
  // "a//b//" gives "b". When nothing usable remains, or the last step is "..", the name is "file".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"", "file"},
      {".", "file"},
      {"/", "file"},
      {"/a/..", "file"},
      {"a//b//", "b"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(upload_local_name(path), name) << path;
}

// 201 two-byte characters are cut to 200 characters, which is 400 bytes, so no character is split.
// A false flag gives an empty snippet. An ISO-8859-1 body is converted to UTF-8: byte E9 becomes
// C3 A9.
TEST(UploadErrorSnippet, TwoHundredCharactersNeverCut) {
  std::string two_byte;
  for (int i = 0; i < 201; ++i) two_byte += "é";
  EXPECT_EQ(upload_error_snippet(two_byte, "text/plain", true), two_byte.substr(0, 400));
  EXPECT_EQ(upload_error_snippet("", "text/plain", true), "");
  EXPECT_EQ(upload_error_snippet("x", "text/plain", false), "");
  EXPECT_EQ(upload_error_snippet("caf\xe9", "text/plain; charset=\"iso-8859-1\"", true), "caf\xc3\xa9");
}

TEST(ListQuery, PairsInFixedOrder) {
  // Unset fields are left out. An offset of 0 is dropped while a limit of 0 is kept, and an empty
  // file_type is dropped too. Pairs appear as q, dateTo, limit whatever the order of assignment,
  // and values are percent-encoded, with a space as %20.
  LoftbinListQuery q;
  EXPECT_EQ(loftbin_list_query(q), "");
  q.offset = 0;
  q.limit = 0;
  EXPECT_EQ(loftbin_list_query(q), "limit=0");
  q.date_to = "b";
  q.q = "a b&c";
  q.file_type = "";
  EXPECT_EQ(loftbin_list_query(q), "q=a%20b%26c&dateTo=b&limit=0");
}

}  // namespace
}  // namespace pt
