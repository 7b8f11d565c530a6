#include "main/dispatch.hpp"

#include <exception>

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

Outcome run_body(const CommandSpec& spec, CommandContext& ctx, const Json& args) {
  try {
    Args a(args, spec.name);
    return spec.body(ctx, a);
  } catch (const std::exception& e) {
    logger().error("Command {} failed unexpectedly: {}", spec.name, escape_for_log(e.what()));
    return Outcome::error("Internal error: " + std::string(e.what()));
  } catch (...) {
    logger().error("Command {} failed unexpectedly", spec.name);
    return Outcome::error("Internal error");
  }
}

asio::awaitable<Outcome> run_async_body(const CommandSpec& spec, CommandContext& ctx, const Json& args) {
  std::string failure;
  try {
    Args a(args, spec.name);
    co_return co_await spec.async_body(ctx, a);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "";
  }
  if (failure.empty()) {
    logger().error("Command {} failed unexpectedly", spec.name);
    co_return Outcome::error("Internal error");
  }
  logger().error("Command {} failed unexpectedly: {}", spec.name, escape_for_log(failure));
  co_return Outcome::error("Internal error: " + failure);
}

}  // namespace

const CommandTable& command_table() {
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
