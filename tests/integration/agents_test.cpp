#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "support/harness.hpp"

namespace pt::test {
namespace {

TEST(ListTeamAgents, AnswersAgentsWithAllNineKeys) {
  FakeService svc;
  svc.on("GET", "/desktop/agents", ScriptedReply{200, R"({"ok":true,"agents":[{"id":"a","extra":1}]})"});
  Harness h(svc.base_url());
  h.sign_in("tok");
  auto a = h.call("list_team_agents");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text,
            R"([{"id":"a","display_name":null,"bot_username":null,"status":null,"setup_step":null,)"
            R"("agent_id":null,"agent_nickname":null,"role_slugs":null,"functionality_descriptor":null}])");
  auto r = svc.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/desktop/agents");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace pt::test
