/*
 * Maps argument lists to the upload paths expected from them. Values after the upload flag are
 * kept in order, empty strings and duplicates included. A repeated flag continues the list, while
 * any other argument starting with a dash ends it for good. Position zero is scanned as well.
 */
#include <gtest/gtest.h>

#include "core/core_commands.hpp"

namespace pt {
namespace {

TEST(UploadPathsFromArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    V want;
  };
  const Case cases[] = {
      {{"app", "--loftbin-upload", "x", "y"}, {"x", "y"}},
      {{"app", "--loftbin-upload", "x", "--loftbin-upload", "y"}, {"x", "y"}},
      {{"app", "--loftbin-upload", "x", "-v", "y"}, {"x"}},
      {{"app", "--loftbin-upload", "", "y"}, {"", "y"}},
      {{"app", "--loftbin-upload"}, {}},
      {{"app", "--loftbin-uploadx", "y"}, {}},
      {{"app", "x", "--loftbin-upload", "a", "a", "-", "--loftbin-upload", "b"}, {"a", "a"}},
      {{"--loftbin-upload", "a"}, {"a"}},
      {{"app"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_paths_from_args(c.args), c.want);
}

}  // namespace
}  // namespace pt
