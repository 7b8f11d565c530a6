#pragma once

#include "core/command.hpp"

namespace pt {

// Every command of the agent workspace.
void register_workspace_commands(CommandTable& table);

}  // namespace pt
