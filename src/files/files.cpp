#include "files/files.hpp"

namespace pt {

void register_files_commands(CommandTable&) {}

}  // namespace pt
