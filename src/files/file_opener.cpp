#include "files/file_opener.hpp"

#include "core/process.hpp"

namespace pt {

bool SpawnFileOpener::open(const std::string& path, std::string& error) {
  // A relative path that begins with "-" would read as an option.
  std::string arg = !path.empty() && path[0] == '-' ? "./" + path : path;
  return start_program(runtime_, program_, {arg}, error);
}

std::shared_ptr<FileOpener> file_opener(const TestHooks& hooks, Runtime& runtime) {
  if (hooks.file_opener) return hooks.file_opener;
  return std::make_shared<SpawnFileOpener>(kDefaultOpener, runtime);
}

}  // namespace pt
