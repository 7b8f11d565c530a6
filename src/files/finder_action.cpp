/*
 * Installs, removes and checks the macOS Finder quick action by copying a workflow bundle from the
 * app's resources into the user's Library/Services folder, and registers three commands that run
 * either these functions or the other platforms' file-manager entries on the blocking pool. The
 * copy is a plain depth-first walk over std::filesystem with error codes, and each failure becomes
 * an Outcome error carrying the system's text.
 */
#include "files/finder_action.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"

namespace fs = std::filesystem;

namespace pt {
namespace {

// Uses stat, which follows links, so a link whose target is missing counts as absent; any stat
// failure, not only a missing entry, reads as false.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Install, uninstall and the check all take the bundle's location from here, so they name the same
// folder.
fs::path installed_bundle(const std::string& home) {
  return fs::path(home) / "Library/Services" / "Send to LoftBin.workflow";
}

// Stops at the first error and leaves it in `ec`; whatever was already copied stays at `to`.
bool copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directories(to, ec);
  if (ec) return false;
  fs::directory_iterator it(from, ec);
  if (ec) return false;
  // The iterator reports failures through `ec` on increment, so each pass checks it before using
  // the entry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path target = to / it->path().filename();
    // A link to a folder is not descended into; it goes to copy_file like any other entry.
    bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (is_dir) {
      if (!copy_tree(it->path(), target, ec)) return false;
    } else {
      // Contents and permission bits; a link is followed and what it names is copied.
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return false;
    }
  }
  return !ec;
}

}  // namespace

// The source is checked and the Services folder made before the old bundle is removed, so a
// failure in those steps leaves a previous install in place.
Outcome install_workflow_bundle(AppHandle& app, const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  const fs::path services = fs::path(*home) / "Library/Services";
  const fs::path bundle = installed_bundle(*home);
  std::string why;
  auto source = app.resolve_resource(kWorkflowResource, &why);
  if (!source) return Outcome::error("Cannot resolve resource: " + why);
  if (!path_exists(*source)) return Outcome::error("Quick Action workflow not found in app bundle");
  std::error_code ec;
  fs::create_directories(services, ec);
  if (ec) return Outcome::error("Cannot create Services directory: " + os_error_text(ec.value()));
  // Removing first means files the new bundle lacks do not survive from the old one, since the
  // copy only overwrites what it brings.
  if (path_exists(bundle)) {
    fs::remove_all(bundle, ec);
    if (ec) return Outcome::error("Cannot remove old workflow: " + os_error_text(ec.value()));
  }
  std::string copy_error;
  if (!copy_dir_recursive(*source, bundle.string(), copy_error))
    return Outcome::error("Failed to install workflow: " + copy_error);
  // Only macOS has the tool; elsewhere, and whatever it answers, the copy stands.
  std::string ignored;
  std::string arg = is_valid_utf8(bundle.string()) ? bundle.string() : std::string();
  run_and_wait(kRegistrationTool, {"-lint", "-f", arg}, ignored);
  logger().info("Finder Quick Action installed to {}", debug_quoted(bundle.string()));
  return Outcome::value(std::string("Quick Action installed successfully"));
}

// Removing a bundle that is absent answers with an error instead of succeeding quietly.
Outcome uninstall_workflow_bundle(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  const fs::path bundle = installed_bundle(*home);
  if (!path_exists(bundle)) return Outcome::error("Quick Action was not installed");
  std::error_code ec;
  fs::remove_all(bundle, ec);
  if (ec) return Outcome::error("Failed to remove workflow: " + os_error_text(ec.value()));
  logger().info("Finder Quick Action uninstalled");
  return Outcome::value(std::string("Quick Action uninstalled"));
}

Outcome workflow_bundle_installed(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return Outcome::error(kNoHome);
  // A missing home folder is an error rather than false, so a caller can tell "not installed" from
  // "cannot tell".
  return Outcome::value(path_exists(installed_bundle(*home)));
}

bool copy_dir_recursive(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  // On failure the partial copy is not undone; the message is the first failing error code's text.
  if (copy_tree(from, to, ec)) return true;
  error = os_error_text(ec.value());
  return false;
}

void register_finder_action_commands(CommandTable& t) {
  // File copies, writes and the registration tool block: they run on the runtime's blocking pool,
  // each job holding the hooks it reads.
#ifdef __APPLE__
  t.add_async("install_finder_action", [](CommandContext& ctx, Args&) {
    // Only this job needs the app, to find the bundle among its resources, and it holds it by
    // reference.
    return ctx.runtime.blocking(
        [&app = ctx.app, hooks = ctx.hooks] { return install_workflow_bundle(app, hooks->environment); });
  });
  t.add_async("uninstall_finder_action", [](CommandContext& ctx, Args&) {
    return ctx.runtime.blocking([hooks = ctx.hooks] { return uninstall_workflow_bundle(hooks->environment); });
  });
  t.add_async("check_finder_action_installed", [](CommandContext& ctx, Args&) {
    return ctx.runtime.blocking([hooks = ctx.hooks] { return workflow_bundle_installed(hooks->environment); });
  });
#else
  // The same three command names as the macOS build, so callers invoke them alike whatever the
  // platform.
  t.add_async("install_finder_action", [](CommandContext& ctx, Args&) {
    return ctx.runtime.blocking([hooks = ctx.hooks] { return install_file_manager_actions(hooks->environment); });
  });
  t.add_async("uninstall_finder_action", [](CommandContext& ctx, Args&) {
    return ctx.runtime.blocking([hooks = ctx.hooks] { return uninstall_file_manager_actions(hooks->environment); });
  });
  t.add_async("check_finder_action_installed", [](CommandContext& ctx, Args&) {
    return ctx.runtime.blocking([hooks = ctx.hooks] { return file_manager_actions_installed(hooks->environment); });
  });
#endif
}

}  // namespace pt
