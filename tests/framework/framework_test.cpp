// The framework's pieces that run without a display: the asset lookup.
#include <gtest/gtest.h>

#include "framework/assets.hpp"

namespace pt::fw {
namespace {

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

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {{"/a/index.html", "text/html"},     {"/assets/x.js", "text/javascript"},
                        {"/assets/x.css", "text/css"},       {"/f.woff2", "font/woff2"},
                        {"/f.woff", "font/woff"},            {"/logo.PNG", "image/png"},
                        {"/x.unknown", "application/octet-stream"}, {"/noext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.path).toStdString(), c.mime) << c.path;
}

}  // namespace
}  // namespace pt::fw
