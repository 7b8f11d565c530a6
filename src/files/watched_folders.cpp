/*
 * Keeps the list of watched folders in a JSON file under the home folder, restores it into a
 * folder watcher at startup, and serves the watch_folder, unwatch_folder and get_watched_folders
 * commands. Two pieces of shared state work together: ctx.state.watched_folders, the list as the
 * user spelled it, and ctx.state.watcher, the live watcher, keyed by folder_key. Each change to
 * either goes through g_watch_work in the walk lane, and is then saved by replacing the whole
 * file. A file that cannot be read or parsed is moved aside, and the list then starts empty.
 */
#include "files/watched_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "files/folder_watcher.hpp"
#include "files/path_util.hpp"

namespace pt {
namespace {

// watch_folder, unwatch_folder and the restore, one at a time, in the runtime's lane for tree
// walks: what they walk and write never waits in the page's thread nor takes a thread of the
// blocking pool from the uploads, and get_watched_folders never waits for them.
std::mutex g_watch_work;

// Follows links, so a link whose target is gone counts as missing.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Loops over partial writes and retries on EINTR. Any other error returns false with errno still
// set, which replace_file reads right after.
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
  // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl then names the temporary file used by
  // the rename and unlink below. It sits beside the target, so the rename stays within one file
  // system.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // Taken before close, so that a failing write or fsync keeps its own cause; a failing close
  // replaces it only when everything before it worked.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // On any failure the temporary file is removed and the target is left as it was.
  if (!ok) {
    ::unlink(tmpl.c_str());
    error = os_error_text(err);
    return false;
  }
  // The rename itself survives a crash only once the directory is on disk.
  int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: a failed open or fsync of the directory is ignored, and the save still reports
  // success.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

std::optional<std::string> watched_folders_persist_path(const Environment& environment) {
  auto home = home_dir(environment);
  if (!home) return std::nullopt;
  // A home of "/h" gives "/h/.plumtrax/watched_folders.json". With no home, nothing is loaded or
  // saved.
  return (std::filesystem::path(*home) / ".plumtrax" / "watched_folders.json").string();
}

std::optional<std::vector<WatchedFolder>> parse_watched_folders(std::string_view text) {
  // Text that is not valid UTF-8 gives nullopt, the same as a parse failure, so the loader moves
  // the file aside.
  if (!is_valid_utf8(text)) return std::nullopt;
  return read_text_as<std::vector<WatchedFolder>>(text);
}

namespace {

// A list file that could not be read is moved aside before anything is saved over it.
void keep_unreadable(const std::string& path) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // A UTC stamp such as "20240101T000000Z" is 16 characters, which fits the buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside = path + ".unreadable-" + stamp;
  // Tries suffixes -2, -3 and so on, so a copy kept earlier in the same second is never renamed
  // over.
  for (int n = 2; path_exists(aside); ++n) aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    logger().warn("The watched folders file {} could not be read, nor kept aside: {}; starting with no folders",
                  escape_for_log(path), os_error_text(errno));
    return;
  }
  logger().warn("The watched folders file could not be read; it was kept as {} and the list starts empty",
                escape_for_log(aside));
}

}  // namespace

std::vector<WatchedFolder> load_watched_folders(const Environment& environment) {
  auto path = watched_folders_persist_path(environment);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // A missing file is just an empty list. A file that exists but cannot be opened is moved aside
    // first, so the next save does not overwrite it.
    if (path_exists(*path)) keep_unreadable(*path);
    return {};
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::optional<std::vector<WatchedFolder>> list;
  // A stream error leaves list empty, so it is handled like unparseable text.
  if (!in.bad()) list = parse_watched_folders(buf.str());
  if (!list) {
    // Closed before the rename, so the stream no longer holds the file.
    in.close();
    keep_unreadable(*path);
    return {};
  }
  return std::move(*list);
}

void save_watched_folders(const Environment& environment, const std::vector<WatchedFolder>& folders) {
  auto path = watched_folders_persist_path(environment);
  if (!path) return;
  std::error_code ec;
  // A failure here is not reported on its own: mkstemp then fails, and that failure is logged.
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);  // the write reports it
  std::string text;
  try {
    // If serialising throws, nothing is written and the old file stays.
    text = to_ordered_json(folders).dump();
  } catch (const std::exception& e) {
    logger().warn("Failed to serialize watched folders: {}", e.what());
    return;
  }
  std::string error;
  if (!replace_file(*path, text, error)) logger().warn("Failed to persist watched folders: {}", escape_for_log(error));
}

namespace {

std::string limit_note(std::size_t folders) {
  // One folder gives "1 folder below it could not be watched: " followed by the limit text.
  return std::to_string(folders) + (folders == 1 ? " folder" : " folders") +
         " below it could not be watched: " + kWatchLimitText;
}

}  // namespace

void restore_watched_folders(CommandContext& ctx) {
  // Held for the whole restore, so watch and unwatch requests wait, and the snapshot below cannot
  // be changed under it.
  std::lock_guard work(g_watch_work);
  auto folders = ctx.state.watched_folders.get();
  if (folders.empty()) return;
  std::string error;
  auto watcher = build_fs_watcher(ctx.app, ctx.runtime, ctx.state.pending_files, *ctx.hooks, error);
  // The list is neither trimmed nor saved, so the folders are tried again on the next start.
  if (!watcher) {
    logger().error("Failed to restore folder watcher: {}", escape_for_log(error));
    return;
  }
  std::vector<WatchedFolder> kept;
  std::set<std::string> keys;
  for (const auto& f : folders) {
    const std::string key = folder_key(f.path);
    // Keys make "W" and "W/." one folder; the first spelling listed is the one kept.
    if (!keys.insert(key).second) {
      logger().info("Watched folder listed twice, keeping it once: {}", escape_for_log(f.path));
      continue;
    }
    if (!path_exists(f.path)) {
      logger().warn("Persisted watch path no longer exists, skipping: {}", escape_for_log(f.path));
      continue;
    }
    std::string why;
    if (!watcher->watch(key, f.recursive, why)) {
      logger().warn("Could not re-watch {}: {}", escape_for_log(f.path), escape_for_log(why));
      continue;
    }
    logger().info("Restored watcher for: {}", escape_for_log(f.path));
    if (auto left = watcher->folders_left_unwatched(key))
      logger().warn("{}: {}", escape_for_log(f.path), limit_note(left));
    kept.push_back(f);
  }
  ctx.state.watcher.set(std::move(watcher));
  // Rewritten only when something was dropped; the kept entries keep their original spelling and
  // flags.
  if (kept.size() < folders.size()) {
    ctx.state.watched_folders.set(kept);
    save_watched_folders(ctx.hooks->environment, kept);
  }
}

void start_restoring_watched_folders(CommandContext& ctx) {
  // ctx is captured by reference, so it must outlive the posted job.
  asio::post(ctx.runtime.walk_executor(), [&ctx] { restore_watched_folders(ctx); });
}

namespace {

Outcome watch_folder(CommandContext& ctx, const WatchFolderRequest& req) {
  // Checked before taking the lock, so a missing path is answered without waiting for other walks.
  if (!path_exists(req.path)) return Outcome::error("Path does not exist: " + req.path);
  std::lock_guard work(g_watch_work);
  // "W", "W/" and "W/." are one folder; the list keeps the spelling first given.
  const std::string key = folder_key(req.path);
  std::optional<WatchedFolder> listed;
  for (const auto& f : ctx.state.watched_folders.get())
    if (folder_key(f.path) == key) {
      listed = f;
      break;
    }
  // A folder already listed is not added again. It is only re-armed, and only when the watcher
  // reports it as lost.
  if (listed) {
    // Listed, but its folder went away and came back unseen: arm it again.
    std::string why;
    // True only when re-arming fails, with why filled in.
    bool refused = ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& watcher) {
      if (!watcher || !watcher->is_lost(key)) return false;
      if (!watcher->watch(key, listed->recursive, why)) return true;
      logger().info("Watching folder again: {}", escape_for_log(listed->path));
      return false;
    });
    if (refused) return Outcome::error("Failed to watch path: " + why);
    return Outcome::value("Already watching: " + req.path);
  }
  std::size_t left = 0;
  {
    std::string error;
    std::optional<Outcome> failed =
        ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& watcher) -> std::optional<Outcome> {
          if (!watcher) {
            // The watcher is built on the first watch, or after the last unwatch dropped it, under
            // the watcher's own lock.
            watcher = build_fs_watcher(ctx.app, ctx.runtime, ctx.state.pending_files, *ctx.hooks, error);
            if (!watcher) return Outcome::error(error);
          }
          std::string why;
          if (!watcher->watch(key, req.recursive, why)) return Outcome::error("Failed to watch path: " + why);
          left = watcher->folders_left_unwatched(key);
          return std::nullopt;
        });
    if (failed) return *failed;
  }
  // The lambda returns a copy, so the save below runs outside the list's lock. The path is stored
  // as given, not as its key.
  auto list = ctx.state.watched_folders.with([&](std::vector<WatchedFolder>& l) {
    l.push_back({req.path, req.recursive});
    return l;
  });
  save_watched_folders(ctx.hooks->environment, list);
  logger().info("Watching folder: {}", escape_for_log(req.path));
  if (left) {
    logger().warn("{}: {}", escape_for_log(req.path), limit_note(left));
    return Outcome::value("Now watching: " + req.path + ". " + limit_note(left) + ".");
  }
  return Outcome::value("Now watching: " + req.path);
}

Outcome unwatch_folder(CommandContext& ctx, const std::string& path) {
  std::lock_guard work(g_watch_work);
  const std::string key = folder_key(path);
  // Matching by key means any spelling of the folder removes it. A path that was never watched
  // still succeeds, and the list is saved again.
  ctx.state.watcher.with([&](std::unique_ptr<FolderWatcher>& w) {
    if (w) w->unwatch(key);
  });
  auto list = ctx.state.watched_folders.with([&](std::vector<WatchedFolder>& l) {
    std::erase_if(l, [&](const WatchedFolder& f) { return folder_key(f.path) == key; });
    return l;
  });
  if (list.empty()) {
    // Stopping the watcher waits for its thread: not under its lock.
    std::unique_ptr<FolderWatcher> old = ctx.state.watcher.with([](auto& w) { return std::move(w); });
    old.reset();
  }
  save_watched_folders(ctx.hooks->environment, list);
  logger().info("Stopped watching: {}", escape_for_log(path));
  return Outcome::value("Stopped watching: " + path);
}

}  // namespace

void register_watch_commands(CommandTable& t) {
  t.add_async("watch_folder", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    WatchFolderRequest req;
    if (!a.required("req", req)) co_return a.failure();
    // req is copied into the job and ctx is captured by reference. The job runs in the walk lane,
    // which takes g_watch_work.
    auto work = [&ctx, req] { return watch_folder(ctx, req); };
    co_return co_await ctx.runtime.walk(std::move(work));  // off the page's thread and the loop
  });
  t.add_async("unwatch_folder", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string path;
    if (!a.required("path", path)) co_return a.failure();
    auto work = [&ctx, path] { return unwatch_folder(ctx, path); };
    co_return co_await ctx.runtime.walk(std::move(work));  // off the page's thread and the loop
  });
  t.add("get_watched_folders", CommandMode::Sync, [](CommandContext& ctx, Args&) {
    std::vector<std::string> paths;
    // Returns the spellings as stored, duplicates by key excepted only after a restore dropped
    // them.
    for (const auto& f : ctx.state.watched_folders.get()) paths.push_back(f.path);
    return Outcome::value(paths);
  });
}

}  // namespace pt
