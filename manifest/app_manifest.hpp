// The application manifest: identity, the one window, web security, icons, facility settings,
// package information and the grants for the page's facility calls. Built once at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pt {

struct WindowConfig {
  std::string label;
  std::string url;  // the entry page of the asset table
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool centered = true;
  bool resizable = true;
  bool file_drop = true;
  bool devtools = false;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// One allowed facility command, for the windows whose label matches `window`, only while the
// window shows the app's own page.
struct Grant {
  std::string command;  // "facility:command"
  std::string window;
  bool local_only = true;
};

struct AppManifest {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  std::string default_window_icon;  // resource of the 32 x 32 icon
  Json facility_settings = Json::object();
  std::vector<Grant> grants;
  std::vector<std::string> global_scripts;
  // The page's content security policy travels with the page, as a meta element the page's
  // build writes: this Qt's scheme handler cannot add a response header.

  const WindowConfig* window(std::string_view label) const;
  // A grant for `command` whose window pattern matches `label`; a remote page gets none.
  bool allows(std::string_view command, std::string_view label, bool local_page) const;
};

AppManifest build_app_manifest();

}  // namespace pt
