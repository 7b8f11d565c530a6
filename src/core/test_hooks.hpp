// What tests put in place of the process's environment, the file opener, the folder notifier,
// the client time-outs and the disk an upload reads. A default TestHooks is the real program:
// the process's own environment, and every other member empty or zero, which means the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/env.hpp"

namespace pt {

// The files layer's types (src/files): core only names them.
class FileOpener;
class FolderWatcher;
struct FsEventSink;
enum class UploadStep;

struct TestHooks {
  // The variables, home, temporary folder and executable every command reads.
  Environment environment = system_environment();
  // Replaces every client time-out when above zero.
  long timeout_override_ms = 0;
  // Opens a downloaded file; none uses the desktop's default opener.
  std::shared_ptr<FileOpener> file_opener;
  // Makes a watcher's notifier; empty uses the platform's.
  std::function<std::unique_ptr<FolderWatcher>(FsEventSink, std::string&)> fs_notifier_factory;
  // The call that adds an inotify watch, for the notifiers made with these hooks; null is the
  // system's inotify_add_watch.
  int (*inotify_add_watch)(int fd, const char* path, std::uint32_t mask) = nullptr;
  // Runs before each check and each read of a file an upload sends, on the thread doing it.
  std::function<void(UploadStep, const std::string& path)> upload_file_hook;
  // Run before each write of a download's body and before each look at a file the watcher
  // waits for, on the thread doing it; tests make a disk slow with them.
  std::function<void()> download_write_hook;
  std::function<void()> settle_look_hook;
};

// How the context, and a task or callback that can outlive a call, hold the hooks.
using SharedHooks = std::shared_ptr<const TestHooks>;

}  // namespace pt
