/*
 * Checks the watched-folder record reader and writer: exact error texts for a wrong array length
 * and a wrong type, the writer's key order with non-ASCII text written raw, and duplicate keys.
 * Parsing the folder file text rejects a repeated key, while a request read from already parsed
 * Json keeps the last value.
 */
#include <gtest/gtest.h>

#include "files/watched_folders.hpp"

namespace pt {
namespace {

TEST(WatchedFolderRecord, ReaderMessagesAndWriter) {
  std::string err;
  EXPECT_FALSE(read_text_as<WatchedFolder>(R"(["/a"])", &err));
  EXPECT_EQ(err, "invalid length 1, expected struct WatchedFolder with 2 elements");
  EXPECT_FALSE(read_text_as<WatchedFolder>(R"("x")", &err));
  EXPECT_EQ(err, R"(invalid type: string "x", expected struct WatchedFolder)");
  EXPECT_FALSE(read_json_as<WatchFolderRequest>(Json::array({"/a", true, 1}), &err));
  EXPECT_EQ(err, "invalid length 3, expected struct WatchFolderRequest with 2 elements");
  EXPECT_EQ(to_json_text(std::vector<WatchedFolder>{{"/ä", false}}), R"([{"path":"/ä","recursive":false}])");
  // The file refuses a repeated key; the argument, already parsed, keeps the last value.
  EXPECT_FALSE(parse_watched_folders(R"([{"path":"/a","recursive":true,"recursive":false}])"));
  auto req = read_json_as<WatchFolderRequest>(Json::parse(R"({"path":"/a","recursive":true,"recursive":false})"));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->recursive);
}

}  // namespace
}  // namespace pt
