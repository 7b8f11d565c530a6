/*
 * Builds the application manifest and answers lookups on it. build_app_manifest fills in the
 * identity, package data from build constants, the single window "main", icons and facility
 * settings. It then expands the permission table into one grant per command, each named
 * "facility:command", all for window "main" and all local-only. window and allows answer by a
 * linear search of those vectors, using exact string equality.
 */
#include "manifest/app_manifest.hpp"

#include <initializer_list>

#include "core/build_info.hpp"
#include "manifest_settings.hpp"

namespace pt {
namespace {

// The default permission sets of the facilities, each granted whole to window "main".
struct PermissionSet {
  // Prefix of every grant built from this set; it is joined to each command with a colon, so "fs"
  // with "exists" gives "fs:exists".
  const char* facility;
  std::initializer_list<const char*> commands;
};

// The table's order sets the order of the grants. A command name may appear in two facilities,
// such as register-listener under app and notification, because the prefix keeps the grants
// distinct.
const PermissionSet kGrantedSets[] = {
    {"app",
     {"version", "name", "identifier", "bundle-type", "framework-version", "register-listener", "remove-listener"}},
    {"event", {"listen", "unlisten", "emit", "emit-to"}},
    {"image", {"new", "from-bytes", "from-path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove-at",
      "items",
      "get",
      "popup",
      "create-default",
      "set-as-app-menu",
      "set-as-window-menu",
      "text",
      "set-text",
      "is-enabled",
      "set-enabled",
      "set-accelerator",
      "set-as-windows-menu-for-nsapp",
      "set-as-help-menu-for-nsapp",
      "is-checked",
      "set-checked",
      "set-icon"}},
    {"path", {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is-absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title", "set-visible",
      "set-temp-dir-path", "set-icon-as-template", "set-show-menu-on-left-click"}},
    {"webview", {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}},
    {"window", {"get-all-windows",    "scale-factor",
                "inner-position",     "outer-position",
                "inner-size",         "outer-size",
                "is-fullscreen",      "is-minimized",
                "is-maximized",       "is-focused",
                "is-decorated",       "is-resizable",
                "is-maximizable",     "is-minimizable",
                "is-closable",        "is-visible",
                "is-enabled",         "title",
                "current-monitor",    "primary-monitor",
                "monitor-from-point", "available-monitors",
                "cursor-position",    "theme",
                "is-always-on-top",   "internal-toggle-maximize"}},
    {"deep-link", {"get-current"}},
    {"dialog", {"message", "open", "save"}},
    {"fs",
     {"exists", "mkdir", "read-dir", "read-file", "read-text-file", "read-text-file-lines",
      "read-text-file-lines-next"}},
    {"notification",
     {"is-permission-granted", "request-permission", "notify", "register-action-types", "register-listener", "cancel",
      "get-pending", "remove-active", "get-active", "check-permissions", "show", "batch", "list-channels",
      "delete-channel", "create-channel", "permission-state"}},
    {"os", {"arch", "exe-extension", "family", "locale", "os-type", "platform", "version"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "install", "download-and-install"}},
    // The page's session tokens live in the system credential store.
    {"credentials", {"get", "set", "delete"}},
    // Where the paths an upload link names really lead, for the consent it asks for.
    {"local-paths", {"describe"}},
    // What the desktop can do for the page: deliver the global shortcut, show notifications.
    {"desktop", {"global-shortcut", "notification-server"}},
};

}  // namespace

// Returns the first window whose label is exactly equal, or nullptr. The pointer points into
// windows, so it stays valid only until that vector changes.
const WindowConfig* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// One matching grant is enough. The label must equal the grant's window exactly. A local_only
// grant counts only when local_page is true, so with the grants as built, all local-only, a remote
// page is refused every command.
bool AppManifest::allows(std::string_view command, std::string_view label, bool local_page) const {
  for (const auto& g : grants)
    if (g.command == command && g.window == label && (local_page || !g.local_only)) return true;
  return false;
}

AppManifest build_app_manifest() {
  AppManifest m;
  m.product_name = "Plumtrax Desktop";
  m.identifier = PT_APP_IDENTIFIER;
  // Fields in PackageInfo order: name, version from the build constants, authors, description,
  // package name.
  m.package = {"Plumtrax Desktop",
               {kAppVersionMajor, kAppVersionMinor, kAppVersionPatch},
               PT_APP_AUTHORS,
               "Plumtrax Desktop App — file-to-LoftBin and task-to-agent",
               "plumtrax-desktop"};

  // Fields not set here keep their defaults: centered, resizable, accepting file drops, devtools
  // off.
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Plumtrax Desktop";
  main.width = 1100;
  main.height = 750;
  main.min_width = 800;
  main.min_height = 600;
  // Pushed as a copy, so the window config lives only in the manifest's vector from here on.
  m.windows.push_back(main);

  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // Same file as the first bundle icon.
  m.default_window_icon = "icons/32x32.png";

  // The scheme list sits under a "desktop" key inside the deep-link settings.
  m.facility_settings["deep-link"] = {{"desktop", {{"schemes", Json::array({"plumtrax"})}}}};
  // The updater is configured but nothing starts it; its host and key come from the build.
  m.facility_settings["updater"] = {
      {"endpoints", Json::array({std::string(PT_UPDATER_HOST) + "/desktop-updates/{{target}}-{{arch}}.json"})},
      {"pubkey", PT_UPDATER_PUBKEY}};

  // Each table entry becomes one grant per command. For example, "event" yields event:listen,
  // event:unlisten, event:emit and event:emit-to, each for "main" with local_only true.
  for (const auto& set : kGrantedSets)
    for (const char* c : set.commands) m.grants.push_back({std::string(set.facility) + ":" + c, "main", true});

  m.global_scripts = {"core",         "clipboard", "deep-link", "dialog", "fs",     "global-shortcut",
                      "notification", "os",        "process",   "shell",  "updater"};
  return m;
}

}  // namespace pt
