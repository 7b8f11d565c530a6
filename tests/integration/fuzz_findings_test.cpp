// Faults the fuzz targets of tests/fuzz found, driven through the dispatcher as the page
// would, so they stay mended.
#include <gtest/gtest.h>

#include <string>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

// A proxied path that climbed out of the prefix reached the service: an escaped dot pair
// ending at the query, or cut short by libcurl at a NUL.
TEST(FuzzFindings, ProxiesSendNoPathThatClimbsOutOfThePrefix) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/app/tasks/.%2e?x-1", "Refusing to proxy path with parent-directory segments"},
      {std::string("/app/tasks/.%2e\0", 16), "Network error: builder error"},
      {std::string("/app/tasks/x\0/../../admin", 25), "Refusing to proxy path with parent-directory segments"},
  };
  for (const auto& c : cases) {
    auto a = h.call("tasks_request", {{"args", {{"method", "GET"}, {"path", c.path}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace pt::test
