// The command bridge's handler: routes a call by its command name to the command's body.
#pragma once

#include <functional>
#include <string_view>

#include "core/command.hpp"

namespace pt {

// Every command the backend offers.
const CommandTable& command_table();

using Responder = std::function<void(Outcome)>;

// Sync commands are answered before this returns; async ones run as tasks on the runtime.
// Returns false, without answering, for a name no command has: the bridge then rejects the
// call with command_not_found().
bool dispatch_command(CommandContext& ctx, std::string_view name, const Json& args, Responder respond);

std::string command_not_found(std::string_view name);

// One body's answer. A body that throws is logged and answered "Internal error: …" (plain
// "Internal error" for what is not a std::exception), never a crash.
Outcome run_body(const CommandSpec& spec, CommandContext& ctx, const Json& args);
asio::awaitable<Outcome> run_async_body(const CommandSpec& spec, CommandContext& ctx, const Json& args);

}  // namespace pt
