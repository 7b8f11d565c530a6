/*
 * Declares the one call that adds the file commands to a command table.
 */
#pragma once

#include "core/command.hpp"

namespace pt {

void register_files_commands(CommandTable& table);

}  // namespace pt
