// Opening a file with its default application, behind a small interface so that another
// platform brings its own program and tests never open anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/test_hooks.hpp"

namespace pt {

class Runtime;

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Starts the opener on `path` without waiting for it; false with the system's error text.
  virtual bool open(const std::string& path, std::string& error) = 0;
};

// Starts `program` with the path as its one argument; `runtime`'s loop reaps it (see start_program).
class SpawnFileOpener final : public FileOpener {
 public:
  SpawnFileOpener(std::string program, Runtime& runtime) : program_(std::move(program)), runtime_(runtime) {}
  bool open(const std::string& path, std::string& error) override;

 private:
  std::string program_;
  Runtime& runtime_;
};

// The opener open_loftbin_file uses: the hooks' (a test's recorder), else the desktop's default.
std::shared_ptr<FileOpener> file_opener(const TestHooks& hooks, Runtime& runtime);

}  // namespace pt
