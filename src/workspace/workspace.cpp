#include "workspace/workspace.hpp"

#include "workspace/agents.hpp"

namespace pt {

void register_workspace_commands(CommandTable& table) { register_agent_commands(table); }

}  // namespace pt
