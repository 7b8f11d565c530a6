#include "files/file_opener.hpp"

#include <mutex>

#include "core/process.hpp"

namespace pt {
namespace {

std::mutex g_mutex;
std::shared_ptr<FileOpener> g_opener = std::make_shared<SpawnFileOpener>(kDefaultOpener);

}  // namespace

bool SpawnFileOpener::open(const std::string& path, std::string& error) {
  // A relative path that begins with "-" would read as an option.
  std::string arg = !path.empty() && path[0] == '-' ? "./" + path : path;
  return start_program(program_, {arg}, error);
}

std::shared_ptr<FileOpener> file_opener() {
  std::lock_guard lock(g_mutex);
  return g_opener;
}

std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> opener) {
  std::lock_guard lock(g_mutex);
  std::swap(g_opener, opener);
  return opener;
}

}  // namespace pt
