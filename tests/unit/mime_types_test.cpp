/*
 * Checks how MimeTable builds its extension map from mime.types and globs2 files, taken in the
 * order given, and how it falls back to a built-in table when no file exists. mime_type_for_name
 * is checked against an explicit table and against the system's own database.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "files/mime_types.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

TEST(MimeDatabase, ReadsMimeTypesThenGlobs2FirstTypeWinning) {
  TempDir dir;
  // mime.types lines hold a type, then extensions separated by any white space, with "#" starting
  // a comment. A type without a slash is ignored, and an extension containing a dot, such as
  // tar.gz, can never match.
  auto mime_types = dir.write("mime.types",
                              "# comment line\n"
                              "application/pdf\t\t\tpdf\n"
                              "text/plain txt TEXT # trailing comment\n"
                              "image/jpeg jpeg jpg\n"
                              "image/x-other jpg\n"
                              "no-slash weird\n"
                              "application/x-tar tar.gz\n");
  // globs2 lines are weight:type:glob with optional flags, where "cs" marks a case-sensitive glob.
  // Only "*.ext" globs are used. A prefix glob such as README* or a bracket class is skipped, and
  // so is a line whose weight is not a number.
  auto globs2 = dir.write("globs2",
                          "# generated\n"
                          "50:audio/x-opus+ogg:*.opus\n"
                          "60:audio/ogg:*.opus\n"
                          "50:text/x-c++src:*.C:cs\n"
                          "50:text/x-csrc:*.c:cs\n"
                          "50:application/x-compressed-tar:*.tar.gz\n"
                          "50:image/x-canon-cr2:*.CR2\n"
                          "50:text/x-readme:README*\n"
                          "50:application/x-bad:*.[ab]\n"
                          "50:image/jpeg2:*.jpg\n"
                          "oops:text/x-broken:*.brk\n");
  // A missing file is skipped, and the table counts as a database once any listed file has been
  // read.
  auto t = MimeTable::load({dir / "missing.types", mime_types, globs2});
  EXPECT_TRUE(t.from_database());
  // JPG takes image/jpeg because mime.types is read before globs2 and its first line beats
  // image/x-other. opus takes audio/ogg because 60 outweighs 50. shot.cr2 matches the
  // case-insensitive *.CR2.
  const std::pair<const char*, const char*> cases[] = {
      {"a.pdf", "application/pdf"},   {"A.PDF", "application/pdf"},
      {"notes.text", "text/plain"},  // listed in capitals
      {"photo.JPG", "image/jpeg"},   // the first file and the first line win
      {"voice.opus", "audio/ogg"},   // the higher weight
      {"main.c", "text/x-csrc"},     // a case-sensitive capital glob never takes lower case
      {"MAIN.C", "text/x-csrc"},      {"shot.cr2", "image/x-canon-cr2"},
      {"a.tar.gz", kDefaultMimeType},  // only one-part extensions count
      {"README", kDefaultMimeType},   {"x.a", kDefaultMimeType},
      {"x.weird", kDefaultMimeType},  {"x.brk", kDefaultMimeType},
      {"name.", kDefaultMimeType},    {".opus", kDefaultMimeType},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for_name(name, t), type) << name;
}

TEST(MimeDatabase, BuiltInTableOnlyWithoutADatabase) {
  TempDir dir;
  // Neither file exists, so the built-in table answers. It knows pdf and docx but not opus.
  auto t = MimeTable::load({dir / "globs2", dir / "mime.types"});
  EXPECT_FALSE(t.from_database());
  EXPECT_EQ(mime_type_for_name("Report.PDF", t), "application/pdf");
  EXPECT_EQ(mime_type_for_name("x.docx", t), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(mime_type_for_name("voice.opus", t), kDefaultMimeType);
  // An empty database is still the database: the table does not mix in.
  auto empty = MimeTable::load({dir.write("mime.types", "# nothing\n")});
  EXPECT_TRUE(empty.from_database());
  EXPECT_EQ(mime_type_for_name("a.pdf", empty), kDefaultMimeType);
}

// The system's database (install-deps.sh installs media-types and shared-mime-info): the
// formats the built-in table never knew get their types.
TEST(MimeDatabase, SystemDatabaseKnowsCommonFormats) {
  // Each name must get a type other than the default that starts with the given prefix. An empty
  // prefix, as for srt, only requires the type to be known.
  ASSERT_TRUE(system_mime_table().from_database());
  const std::pair<const char*, const char*> cases[] = {
      {"a.opus", "audio/"},
      {"a.XZ", "application/"},
      {"a.jar", "application/"},
      {"a.jfif", "image/jpeg"},
      {"a.srt", ""},
      {"a.docm", "application/vnd.ms-word"},
      {"a.xlsm", "application/vnd.ms-excel"},
      {"a.odg", "application/vnd.oasis.opendocument.graphics"},
      {"a.flv", "video/"},
      {"a.zst", "application/"},
      {"IMG_1.CR2", "image/"},
      {"a.nef", "image/"},
      {"a.arw", "image/"},
      {"a.dng", "image/"},
      {"a.mkv", "video/"},
      {"a.pdf", "application/pdf"},
  };
  for (const auto& [name, prefix] : cases) {
    std::string type = mime_type_for_name(name);
    EXPECT_NE(type, kDefaultMimeType) << name;
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << name << " is " << type;
  }
}

}  // namespace
}  // namespace pt::test
