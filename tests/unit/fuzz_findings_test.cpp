// Faults the fuzz targets of tests/fuzz found, one case each, kept so they stay mended.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/http.hpp"
#include "support/http_wait.hpp"
#include "workspace/commands.hpp"

namespace pt {
namespace {

// The guard cut pieces at "/" only, so an escaped dot pair ending at the query or fragment
// passed: a URL parser ends the segment there and "/app/tasks/.%2e?x" climbs to "/app".
TEST(FuzzFindings, ProxyGuardEndsTheLastSegmentAtQueryOrFragment) {
  const std::string parent(kParentSegmentsText);
  for (const char* path :
       {"/app/tasks/.%2e?x-1", "/app/tasks/%2E.?", "/app/tasks/a/.%2E#f", "/app/tasks/%2e?x", "/app/tasks/x/%2e.#"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(proxy_path_refusal(kTasksProxy, path), parent);
  }
  EXPECT_EQ(proxy_path_refusal(kQuickChatProxy, "/app/quick-chat/.%2e?x"), parent);
  // Dots in the query alone stay admitted.
  EXPECT_EQ(proxy_path_refusal(kTasksProxy, "/app/tasks/x?a=.%2e"), std::nullopt);
}

// libcurl takes the URL as a C string, so a NUL cut it short after every check had passed:
// "/app/tasks/.%2e\0" left as "/app/tasks/.%2e". Such a URL is refused unsent.
TEST(FuzzFindings, UrlHoldingNulIsRefusedUnsent) {
  for (std::string url :
       {std::string("http://127.0.0.1:9/app/tasks/.%2e\0x", 35), std::string("http://127.0.0.1:9/\0", 20)}) {
    HttpRequest req;
    req.url = url;
    auto r = test::send_and_wait(req);
    ASSERT_TRUE(std::holds_alternative<HttpError>(r));
    EXPECT_EQ(std::get<HttpError>(r).description, "builder error");
  }
}

}  // namespace
}  // namespace pt
