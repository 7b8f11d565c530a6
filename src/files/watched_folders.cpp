#include "files/watched_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "files/folder_watcher.hpp"

namespace pt {
namespace {


bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` beside `target` and renames it over, so a crash never leaves a half-written list.
bool replace_file(const std::string& target, const std::string& text, std::string& error) {
  std::filesystem::path p(target);
  std::string tmpl = target + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    error = os_error_text(err);
    return false;
  }
  // The rename itself survives a crash only once the directory is on disk.
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

std::optional<std::string> watched_folders_persist_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".plumtrax" / "watched_folders.json").string();
}

std::optional<std::vector<WatchedFolder>> parse_watched_folders(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return read_text_as<std::vector<WatchedFolder>>(text);
}

std::vector<WatchedFolder> load_watched_folders() {
  auto path = watched_folders_persist_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  return parse_watched_folders(buf.str()).value_or(std::vector<WatchedFolder>{});
}

void save_watched_folders(const std::vector<WatchedFolder>& folders) {
  auto path = watched_folders_persist_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);  // the write reports it
  std::string text;
  try {
    text = to_ordered_json(folders).dump();
  } catch (const std::exception& e) {
    logger().warn("Failed to serialize watched folders: {}", e.what());
    return;
  }
  std::string error;
  if (!replace_file(*path, text, error)) logger().warn("Failed to persist watched folders: {}", escape_for_log(error));
}

void restore_watched_folders(CommandContext& ctx) {
  auto folders = ctx.state.watched_folders.get();
  if (folders.empty()) return;
  std::string error;
  auto watcher = build_fs_watcher(ctx.app, ctx.runtime, ctx.state.pending_files, error);
  if (!watcher) {
    logger().error("Failed to restore folder watcher: {}", escape_for_log(error));
    return;
  }
  std::vector<WatchedFolder> kept;
  for (const auto& f : folders) {
    if (!path_exists(f.path)) {
      logger().warn("Persisted watch path no longer exists, skipping: {}", escape_for_log(f.path));
      continue;
    }
    std::string why;
    if (!watcher->watch(f.path, f.recursive, why)) {
      logger().warn("Could not re-watch {}: {}", escape_for_log(f.path), escape_for_log(why));
      continue;
    }
    logger().info("Restored watcher for: {}", escape_for_log(f.path));
    kept.push_back(f);
  }
  ctx.state.watcher.set(std::move(watcher));
  if (kept.size() < folders.size()) {
    ctx.state.watched_folders.set(kept);
    save_watched_folders(kept);
  }
}

namespace {

Outcome watch_folder(CommandContext& ctx, const WatchFolderRequest& req) {
  if (!path_exists(req.path)) return Outcome::error("Path does not exist: " + req.path);
  // watched_folders, then watcher inside it: the one order both commands take them in.
  return ctx.state.watched_folders.with([&](std::vector<WatchedFolder>& list) -> Outcome {
    for (const auto& f : list) {
      if (f.path != req.path) continue;
      // Listed, but its folder went away and came back unseen: arm it again.
      std::string why;
      bool refused = ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& watcher) {
        if (!watcher || !watcher->is_lost(f.path)) return false;
        if (!watcher->watch(f.path, f.recursive, why)) return true;
        logger().info("Watching folder again: {}", escape_for_log(f.path));
        return false;
      });
      if (refused) return Outcome::error("Failed to watch path: " + why);
      return Outcome::value("Already watching: " + req.path);
    }
    return ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& watcher) -> Outcome {
      if (!watcher) {
        std::string error;
        watcher = build_fs_watcher(ctx.app, ctx.runtime, ctx.state.pending_files, error);
        if (!watcher) return Outcome::error(error);
      }
      std::string why;
      if (!watcher->watch(req.path, req.recursive, why)) return Outcome::error("Failed to watch path: " + why);
      list.push_back({req.path, req.recursive});
      save_watched_folders(list);
      logger().info("Watching folder: {}", escape_for_log(req.path));
      return Outcome::value("Now watching: " + req.path);
    });
  });
}

Outcome unwatch_folder(CommandContext& ctx, const std::string& path) {
  ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& w) {
    if (w) w->unwatch(path);
  });
  return ctx.state.watched_folders.with([&](std::vector<WatchedFolder>& list) {
    std::erase_if(list, [&](const WatchedFolder& f) { return f.path == path; });
    if (list.empty()) {
      // Dropped after the watcher lock is released: stopping it waits for its thread.
      std::unique_ptr<FolderWatcher> old = ctx.state.watcher.with([](auto& w) { return std::move(w); });
      old.reset();
    }
    save_watched_folders(list);
    logger().info("Stopped watching: {}", escape_for_log(path));
    return Outcome::value("Stopped watching: " + path);
  });
}

}  // namespace

void register_watch_commands(CommandTable& t) {
  t.add("watch_folder", CommandMode::Sync, [](CommandContext& ctx, Args& a) {
    WatchFolderRequest req;
    if (!a.required("req", req)) return a.failure();
    return watch_folder(ctx, req);
  });
  t.add("unwatch_folder", CommandMode::Sync, [](CommandContext& ctx, Args& a) {
    std::string path;
    if (!a.required("path", path)) return a.failure();
    return unwatch_folder(ctx, path);
  });
  t.add("get_watched_folders", CommandMode::Sync, [](CommandContext& ctx, Args&) {
    std::vector<std::string> paths;
    for (const auto& f : ctx.state.watched_folders.get()) paths.push_back(f.path);
    return Outcome::value(paths);
  });
}

}  // namespace pt
