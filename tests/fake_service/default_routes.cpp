/*
 * Installs canned replies for the agent list and the whole desktop sign-in flow of start,
 * exchange, refresh and logout. It then adds the workspace, frontend and file route sets in a
 * fixed order. Only the start reply is built per request, so its connect_url points back at this
 * fake service's own base URL. Tests that need other answers register their own routes afterwards.
 */
#include "fake_service.hpp"

namespace pt::test {

// Plausible answers for every route the application uses; tests script their own on top.
void install_default_routes(FakeService& s) {
  s.on("GET", "/desktop/agents",
       ScriptedReply{200, R"({"ok":true,"agents":[{"id":"agent-1","display_name":"Research Assistant",)"
                          R"("bot_username":"research_bot","status":"active","setup_step":"complete",)"
                          R"("agent_id":"a1","agent_nickname":"Ria","role_slugs":["research"],)"
                          R"("functionality_descriptor":"Finds and summarises sources"}]})"});
  // Captures the service by reference, so the service must outlive any request this route answers.
  s.on("POST", "/app/auth/desktop/start", [&s](const RecordedRequest&) {
    return ScriptedReply{200, R"({"ok":true,"challenge_id":"chal-1","state":"st","connect_url":")" + s.base_url() +
                                  R"(/connect","expires_at":null})"};
  });
  s.on("POST", "/app/auth/desktop/exchange",
       ScriptedReply{200, R"({"ok":true,"access_token":"access-1","refresh_token":"refresh-1",)"
                          R"("token_type":"bearer","expires_at":null,"refresh_expires_at":null,)"
                          R"("user":{"email":"user@example.com","user_id":"u1"}})"});
  // Refresh hands out a second, distinct token pair, so a test can tell refreshed tokens from the
  // ones exchange issued.
  s.on("POST", "/app/auth/desktop/refresh",
       ScriptedReply{200, R"({"ok":true,"access_token":"access-2","refresh_token":"refresh-2"})"});
  s.on("POST", "/app/auth/desktop/logout", ScriptedReply{200, R"({"ok":true,"revoked":true})"});
  install_workspace_routes(s);  // first: the page's routes replace those they share
  install_frontend_routes(s);
  install_files_routes(s);
}

}  // namespace pt::test
