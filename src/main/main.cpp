// Start-up of the desktop application: logging, facilities, the watched folders, the shared
// state, the dispatcher and the setup step, then the framework's event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/core_commands.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/path_bytes.hpp"
#include "core/shell.hpp"
#include "files/watched_folders.hpp"
#include "framework/application.hpp"
#include "framework/platform/platform.hpp"
#include "main/dispatch.hpp"
#include "manifest/app_manifest.hpp"

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// Ends the process at once: the runtime's threads are running, and exit() would destroy what
// they use under them.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<pt::AppManifest> manifest;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->manifest = pt::build_app_manifest();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The manifest is one large construction, built on a thread with a generous stack.
pt::AppManifest build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("fatal error: unable to create thread with 8MiB stack: " + pt::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.manifest) fatal("the generated application context failed during creation: " + job.error);
  return std::move(*job.manifest);
}

void setup_app(pt::fw::Application& app, pt::CommandContext& ctx) {
  std::string err;
  if (!pt::setup_tray(app, err)) pt::logger().error("Failed to setup system tray: {}", err);
  pt::setup_global_shortcuts(app);
  pt::start_restoring_watched_folders(ctx);

  auto paths = pt::upload_paths_from_args(app.launch_args());
  if (!paths.empty()) {
    pt::logger().info("Initial launch with --loftbin-upload: {} paths", paths.size());
    pt::Json list = pt::Json::array();
    // A name that is not UTF-8 keeps its bytes: the text the page sends back stands for them.
    for (const auto& p : paths) list.push_back(pt::path_text_for_page(p));
    pt::emit_when_heard(app.runtime(), app.app(), "pt-loftbin-cli-upload", pt::dump_json(list),
                        std::chrono::milliseconds(1500));
  }
  pt::logger().info("Plumtrax Desktop ready");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: from here on nothing changes the environment.
  pt::fw::settle_environment();
  // A termination signal from here on ends the process through the quit of the event loop.
  pt::fw::catch_termination_signals();
  std::vector<std::string> args(argv, argv + argc);
  // The real environment, opener, notifier and time-outs.
  const auto hooks = std::make_shared<const pt::TestHooks>();
  pt::init_logging(hooks->environment);
  pt::raise_open_file_limit();
  pt::logger().info("Plumtrax Desktop starting...");

  pt::fw::Application app(argc, argv, args);
  auto builder = app.builder();
  if (auto status = builder.single_instance(
          [&app](const std::vector<std::string>& a, const std::string& cwd) { pt::handle_second_launch(app, a, cwd); }))
    return *status;
  for (const char* f : {"deep-link", "shell", "dialog", "fs", "notification", "global-shortcut", "clipboard", "os",
                        "process", "updater"})
    builder.facility(f);

  pt::AppState state;
  state.watched_folders.set(pt::load_watched_folders(hooks->environment));
  pt::CommandContext ctx{state, app.app(), app.runtime(), hooks};

  builder
      .invoke_handler([&ctx](std::string_view name, const pt::Json& args, std::function<void(pt::Outcome)> respond) {
        if (!pt::dispatch_command(ctx, name, args, respond)) respond(pt::Outcome::error(pt::command_not_found(name)));
      })
      .setup([&ctx](pt::fw::Application& a) { setup_app(a, ctx); });

  pt::AppManifest manifest = build_context_on_big_stack();
  int status = 0;
  try {
    status = app.run(std::move(manifest));
  } catch (const std::exception& e) {
    fatal(std::string("fatal error: error while running the application: ") + e.what());
  }
  // Every task ends here, while the state and the context it uses still live.
  state.watcher.set(nullptr);
  app.runtime().shutdown();
  state.watcher.set(nullptr);  // one a start-up restore still under way set meanwhile
  return status;
}
