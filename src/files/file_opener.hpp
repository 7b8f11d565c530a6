// Opening a file with its default application, behind a small interface so that another
// platform brings its own program and tests never open anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pt {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Starts the opener on `path` without waiting for it; false with the system's error text.
  virtual bool open(const std::string& path, std::string& error) = 0;
};

// Starts `program` (looked up on the search path) with the path as its one argument, never
// through a shell; the child inherits standard input, output and error and is reaped.
class SpawnFileOpener final : public FileOpener {
 public:
  explicit SpawnFileOpener(std::string program) : program_(std::move(program)) {}
  bool open(const std::string& path, std::string& error) override;

 private:
  std::string program_;
};

// Runs `program` with `args` (no shell), inheriting standard streams, and waits for it.
// Returns false with the system's error text when it cannot be started.
bool run_and_wait(const std::string& program, const std::vector<std::string>& args, std::string& error);

// The opener used by open_loftbin_file ("xdg-open" here); tests put a recorder in its place.
std::shared_ptr<FileOpener> file_opener();
std::shared_ptr<FileOpener> set_file_opener(std::shared_ptr<FileOpener> opener);

}  // namespace pt
