/*
 * Checks the app manifest's permission rule: a command is allowed only when it is granted, called
 * from the window named "main", and called from the local page.
 */
#include <gtest/gtest.h>

#include "manifest/app_manifest.hpp"

namespace pt {
namespace {

TEST(Manifest, AllowsOnlyItsGrantsAndOnlyToTheMainWindowsOwnPage) {
  AppManifest m = build_app_manifest();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Clipboard and shortcut-registration commands are absent from the grants and stay denied even
  // for the main local page. A near miss such as "dialog:openx" does not match a grant by prefix.
  const Case cases[] = {
      {"dialog:open", "main", true, true},
      {"dialog:open", "main", false, false},
      {"dialog:open", "other", true, false},
      {"event:listen", "main", true, true},
      {"deep-link:get-current", "main", true, true},
      {"shell:open", "main", true, true},
      {"notification:is-permission-granted", "main", true, true},
      {"credentials:get", "main", true, true},
      {"local-paths:describe", "main", true, true},
      {"local-paths:describe", "main", false, false},
      {"desktop:global-shortcut", "main", true, true},
      {"desktop:notification-server", "main", false, false},
      {"clipboard:write-text", "main", true, false},
      {"clipboard:read-text", "main", true, false},
      {"global-shortcut:register", "main", true, false},
      {"dialog:openx", "main", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.allows(c.command, c.window, c.local), c.allowed) << c.command;
}

}  // namespace
}  // namespace pt
