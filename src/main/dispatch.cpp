/*
 * Routes a command name to its body, looked up in a table built once from the core, workspace and
 * files registrations. Sync bodies run inline and answer before dispatch returns. Async bodies run
 * as coroutines spawned on the runtime and answer when they end. Both paths turn any exception
 * into a logged "Internal error" outcome, including one thrown while the arguments are read.
 */
#include "main/dispatch.hpp"

#include <exception>
#include <optional>
#include <string>

#include "core/core_commands.hpp"
#include "core/logging.hpp"
#include "files/files.hpp"
#include "workspace/workspace.hpp"

namespace pt {
namespace {

CommandTable build_table() {
  CommandTable t;
  register_core_commands(t);
  register_workspace_commands(t);
  register_files_commands(t);
  return t;
}

// A body that threw: logged and answered. `what` is absent for an exception that is not a
// std::exception.
Outcome unexpected_failure(const CommandSpec& spec, const std::optional<std::string>& what) {
  if (!what) {
    logger().error("Command {} failed unexpectedly", spec.name);
    return Outcome::error("Internal error");
  }
  // Only the logged copy is escaped; the answer carries the message as it is.
  logger().error("Command {} failed unexpectedly: {}", spec.name, escape_for_log(*what));
  return Outcome::error("Internal error: " + *what);
}

}  // namespace

Outcome run_body(const CommandSpec& spec, CommandContext& ctx, const Json& args) {
  try {
    // Args is built inside the try, so a failure while it reads the arguments is answered the same
    // way as one from the body.
    Args a(args, spec.name);
    return spec.body(ctx, a);
  } catch (const std::exception& e) {
    return unexpected_failure(spec, e.what());
  } catch (...) {
    return unexpected_failure(spec, std::nullopt);
  }
}

asio::awaitable<Outcome> run_async_body(const CommandSpec& spec, CommandContext& ctx, const Json& args) {
  try {
    Args a(args, spec.name);
    // The co_await sits inside the try, so an exception thrown while the body runs is caught, not
    // only one thrown while its awaitable is made.
    co_return co_await spec.async_body(ctx, a);
  } catch (const std::exception& e) {
    co_return unexpected_failure(spec, e.what());
  } catch (...) {
    co_return unexpected_failure(spec, std::nullopt);
  }
}

const CommandTable& command_table() {
  // Built on the first call; C++ makes the first use of a function-local static safe across
  // threads.
  static const CommandTable table = build_table();
  return table;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_command(CommandContext& ctx, std::string_view name, const Json& args, Responder respond) {
  const CommandSpec* spec = command_table().find(name);
  if (!spec) return false;
  if (spec->mode == CommandMode::Sync) {
    respond(run_body(*spec, ctx, args));
    return true;
  }
  // The task owns its arguments; nothing waits for it.
  ctx.runtime.spawn([spec, &ctx, args = Json(args), respond = std::move(respond)]() -> asio::awaitable<void> {
    Outcome outcome = co_await run_async_body(*spec, ctx, args);
    respond(std::move(outcome));
  });
  return true;
}

}  // namespace pt
