#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "manifest/app_manifest.hpp"

namespace pt {
namespace {

TEST(Manifest, IdentityAndWindow) {
  AppManifest m = build_app_manifest();
  EXPECT_EQ(m.product_name, "Plumtrax Desktop");
  // the app's own version, as the app info reports it
  const auto& v = m.package.version;
  EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch), kAppVersion);
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowConfig* w = m.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Plumtrax Desktop");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1100);
  EXPECT_EQ(w->height, 750);
  EXPECT_EQ(w->min_width, 800);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_TRUE(w->centered);
  EXPECT_EQ(m.facility_settings.size(), 2u);
  EXPECT_EQ(m.facility_settings["deep-link"]["desktop"]["schemes"], Json::array({"plumtrax"}));
  EXPECT_EQ(m.facility_settings["updater"].size(), 2u);
  EXPECT_NE(m.facility_settings["updater"]["endpoints"][0].get<std::string>().find(
                "/desktop-updates/{{target}}-{{arch}}.json"),
            std::string::npos);
}

TEST(Manifest, Grants) {
  AppManifest m = build_app_manifest();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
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
  // The facilities' default sets (129 commands), the credential store's three, the path
  // description of the upload consent and the desktop's two answers.
  EXPECT_EQ(m.grants.size(), 135u);
}

}  // namespace
}  // namespace pt
