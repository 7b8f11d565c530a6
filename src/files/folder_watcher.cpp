#include "files/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/path_bytes.hpp"
#include "core/utf8.hpp"
#include "files/path_util.hpp"
#include "files/watched_folders.hpp"

namespace pt {
namespace {

// Enough for every file one full inotify queue can announce, and then some.
constexpr std::size_t kAcceptedMemory = 20'000;
constexpr auto kAcceptedMemoryAge = std::chrono::minutes(1);

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

WallClock::time_point wall_time(long long sec, long long nsec) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// Born at or after `t`, or moved in since (a rename changes the status time, not the data's).
// The entry itself is judged, not what a link points to.
bool is_new_since(const std::string& path, WallClock::time_point t) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME | STATX_MTIME, &sx) != 0)
    return false;
  const bool changed = wall_time(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec) >= t;
  if (!(sx.stx_mask & STATX_BTIME)) return changed;
  return wall_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) >= t ||
         (changed && wall_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec) < t);
}

}  // namespace

bool is_skipped_file_name(std::string_view name) {
  // Hidden names cover LibreOffice's ".~lock.*#" as well.
  if (!name.empty() && name.front() == '.') return true;
  // Editors' backup copies ("notes.txt~") and Office's owner files ("~$report.docx").
  if (!name.empty() && name.back() == '~') return true;
  if (name.starts_with("~$")) return true;
  // The suffixes are ASCII, and no non-ASCII letter lower-cases to the ASCII letters they use,
  // so lower-casing ASCII alone decides the same as full Unicode lower-casing.
  const std::string lower = lower_ascii(name);
  static constexpr std::array<std::string_view, 7> suffixes = {".tmp",      ".crdownload", ".part", ".partial",
                                                               ".download", ".swp",        ".swx"};
  for (auto s : suffixes)
    if (lower.size() >= s.size() && std::string_view(lower).substr(lower.size() - s.size()) == s) return true;
  return false;
}

std::string path_text(std::string_view s) { return lossy_utf8(s); }

std::string file_detected_payload(std::string_view filename, std::string_view text) {
  Json payload = Json::object();
  payload["filename"] = std::string(filename);
  payload["path"] = std::string(text);
  return dump_json(payload);
}

// When each path was last accepted, and what the file was when it was reported: a repeat
// within the window is dropped only while the file is still the one reported.
class RecentReports {
 public:
  explicit RecentReports(NewFileDetector::Clock now) : now_(std::move(now)) {}

  // Whether a notification of `text`, now holding `stamp`, is to be considered.
  bool accept(const std::string& text, const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    auto now = now_();
    while (!order_.empty() && now - order_.front().first >= kDedupWindow) {
      auto it = entries_.find(order_.front().second);
      if (it != entries_.end() && it->second.accepted_at == order_.front().first) entries_.erase(it);
      order_.pop_front();
    }
    auto it = entries_.find(text);
    if (it != entries_.end() && !(it->second.reported && !(*it->second.reported == stamp))) return false;
    entries_.insert_or_assign(text, Entry{now, std::nullopt});
    order_.emplace_back(now, text);
    return true;
  }

  void reported(const std::string& text, const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(text); it != entries_.end()) it->second.reported = stamp;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point accepted_at;
    std::optional<FileStamp> reported;  // none until its settle wait reported it
  };
  NewFileDetector::Clock now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // The same entries oldest first, so that expiring them costs nothing per notification
  // even in a burst of thousands of files.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

// The files the settle waits found, on their way to the page: each in an event of its own, but
// past the first few in a report window they are held and go together at its end.
class ReportBatcher : public std::enable_shared_from_this<ReportBatcher> {
 public:
  ReportBatcher(AppHandle& app, NewFileDetector::Scheduler schedule, NewFileDetector::Clock now)
      : app_(app), schedule_(std::move(schedule)), now_(std::move(now)) {}

  void report(std::string filename, std::string text) {
    bool alone = false, plan = false;
    {
      std::lock_guard lock(mutex_);
      const auto t = now_();
      if (t - window_start_ >= kReportWindow) {
        window_start_ = t;
        alone_ = 0;
      }
      if (!flush_planned_ && alone_ < kReportedAlonePerWindow) {
        ++alone_;
        alone = true;
      } else {
        held_.emplace_back(std::move(filename), std::move(text));
        plan = !flush_planned_;
        flush_planned_ = true;
      }
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): moved only into held_, and then not sent alone
    if (alone) app_.emit(kFileDetectedEvent, file_detected_payload(filename, text));
    if (plan) schedule_(kReportWindow, [self = shared_from_this()] { self->flush(); });
  }

 private:
  void flush() {
    std::vector<std::pair<std::string, std::string>> files;
    {
      std::lock_guard lock(mutex_);
      files.swap(held_);
      flush_planned_ = false;
      window_start_ = now_();
      alone_ = 0;
    }
    if (files.empty()) return;
    Json list = Json::array();
    for (auto& [filename, text] : files) {
      Json f = Json::object();
      f["filename"] = std::move(filename);
      f["path"] = std::move(text);
      list.push_back(std::move(f));
    }
    Json payload = Json::object();
    payload["files"] = std::move(list);
    app_.emit(kFilesDetectedEvent, dump_json(payload));
  }

  AppHandle& app_;
  NewFileDetector::Scheduler schedule_;
  NewFileDetector::Clock now_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t alone_ = 0;
  bool flush_planned_ = false;
  std::vector<std::pair<std::string, std::string>> held_;
};

// The files whose settle waits are running. Shared with the waits themselves, so that it
// outlives its watcher as they do.
class SettleBoard : public std::enable_shared_from_this<SettleBoard> {
 public:
  SettleBoard(AppHandle& app, std::shared_ptr<PendingFiles> pending, NewFileDetector::Scheduler schedule,
              NewFileDetector::Clock now, std::shared_ptr<RecentReports> recent)
      : pending_(std::move(pending)),
        schedule_(schedule),
        now_(now),
        recent_(std::move(recent)),
        reports_(std::make_shared<ReportBatcher>(app, std::move(schedule), std::move(now))) {}

  void start(const std::string& raw, std::string text, std::string filename, const FileStamp& stamp) {
    {
      std::lock_guard lock(mutex_);
      files_.insert_or_assign(raw, Settling{std::move(text), std::move(filename), stamp, now_()});
    }
    wait(raw);
  }

  void written(const std::string& raw) {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(raw); it != files_.end()) it->second.written = true;
  }

  // The writer is done: what the file holds now is what the next look compares with, a settle
  // wait later.
  void write_closed(const std::string& raw) {
    {
      std::lock_guard lock(mutex_);
      if (!files_.count(raw)) return;  // a close of a file not settling: the common case, no stat
    }
    struct stat st {};
    const bool present = ::lstat(raw.c_str(), &st) == 0;
    std::lock_guard lock(mutex_);
    auto it = files_.find(raw);
    if (it == files_.end()) return;
    Settling& s = it->second;
    s.written = false;
    if (present && stamp_of(st).same_file(s.stamp)) {
      s.stamp = stamp_of(st);
      s.closed_at = now_();
    }
  }

  // A folder is no longer watched: what settles below it, unless `still_watched`, is not reported.
  void forget_below(const std::string& root, const std::function<bool(const std::string&)>& still_watched) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mutex_);
      for (auto it = files_.begin(); it != files_.end();) {
        if (is_below(it->first, root) && !still_watched(it->first)) {
          texts.push_back(std::move(it->second.text));
          it = files_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!texts.empty())
      pending_->with([&](std::set<std::string>& s) {
        for (const auto& t : texts) s.erase(t);
      });
  }

  // Notifications were lost: a close that would end a write may be among them, so what the
  // files settling now hold is judged by their stamps until the next write is notified.
  void writes_unknown() {
    std::lock_guard lock(mutex_);
    for (auto& [raw, s] : files_) s.written = false;
  }

  // The watcher is gone: no write will be notified any more, so only the file's stamp counts.
  void deafen() {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }

 private:
  struct Settling {
    std::string text, filename;
    FileStamp stamp;
    std::chrono::steady_clock::time_point first_seen;
    bool written = false;  // written to since it was last closed after writing
    std::optional<std::chrono::steady_clock::time_point> closed_at;  // when `stamp` was taken at a close
  };

  void wait(const std::string& raw, std::chrono::nanoseconds delay = kSettleDelay) {
    schedule_(delay, [self = shared_from_this(), raw] { self->look(raw); });
  }

  // Runs where the scheduler puts it: off the loop, since it looks at the disk.
  void look(const std::string& raw) {
    struct stat st {};
    const bool present = ::lstat(raw.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    enum class Next { Wait, Drop, Report, ReportAnyway, StillEmpty } next = Next::Drop;
    std::chrono::nanoseconds delay = kSettleDelay;
    std::string text, filename;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(raw);
      if (it == files_.end()) return;
      Settling& s = it->second;
      if (present) {
        const FileStamp now = stamp_of(st);
        const auto t = now_();
        if (!now.same_file(s.stamp)) {  // another file took the name
          s.written = false;
          s.closed_at.reset();
        }
        if (s.closed_at && t - *s.closed_at < kSettleDelay) {
          next = Next::Wait;  // closed during this wait: compare a whole settle wait after the close
          delay = kSettleDelay - (t - *s.closed_at);
        } else {
          const bool changing = !(now == s.stamp) || (listening_ && s.written);
          // An empty file is waited for: many programs create one first and fill it later.
          const bool empty = st.st_size == 0;
          s.stamp = now;
          s.closed_at.reset();
          const auto waited = t - s.first_seen;
          if (waited >= kSettleLimit)
            next = empty ? Next::StillEmpty : changing ? Next::ReportAnyway : Next::Report;
          else
            next = changing || empty ? Next::Wait : Next::Report;
          // One that stays empty is looked at less often.
          if (next == Next::Wait && empty && !changing && waited >= kEmptyQuickLooks) delay = kEmptyLookPause;
        }
      }
      if (next != Next::Wait) {
        text = std::move(s.text);
        filename = std::move(s.filename);
        files_.erase(it);
      }
    }
    if (next == Next::Wait) {
      wait(raw, delay);
      return;
    }
    const bool report = next != Next::Drop && next != Next::StillEmpty && st.st_size > 0;
    if (next == Next::StillEmpty)
      logger().info("[folder-watcher] {} is still empty after {} minutes; not sent", escape_for_log(text),
                    kSettleLimit.count());
    if (report && next == Next::ReportAnyway)
      logger().warn("[folder-watcher] {} is still changing after {} minutes; reporting it anyway", escape_for_log(text),
                    kSettleLimit.count());
    if (report) recent_->reported(text, stamp_of(st));
    // It leaves the pending files as it is handed to the reports, under one lock: no pending file
    // means each one is sent or held for its window's report, and a new find of the same path
    // waits until then.
    pending_->with([&](std::set<std::string>& s) {
      s.erase(text);
      if (report) reports_->report(std::move(filename), std::move(text));
    });
  }

  std::shared_ptr<PendingFiles> pending_;
  NewFileDetector::Scheduler schedule_;
  NewFileDetector::Clock now_;
  std::mutex mutex_;
  std::shared_ptr<RecentReports> recent_;
  std::map<std::string, Settling> files_;
  bool listening_ = true;
  std::shared_ptr<ReportBatcher> reports_;
};

NewFileDetector::NewFileDetector(AppHandle& app, std::shared_ptr<PendingFiles> pending, Scheduler schedule, Clock now,
                                 std::string data_folder)
    : app_(app),
      pending_(pending),
      data_folder_(data_folder.empty() ? std::string() : without_trailing_slashes(std::move(data_folder))),
      recent_(std::make_shared<RecentReports>(now)),
      board_(std::make_shared<SettleBoard>(app, std::move(pending), std::move(schedule), std::move(now), recent_)) {}

NewFileDetector::~NewFileDetector() { board_->deafen(); }

void NewFileDetector::on_error(const std::string& description) {
  logger().warn("[folder-watcher] notify error: {}", escape_for_log(description));
}

void NewFileDetector::on_change(const FsNotification& n) {
  using Kind = FsNotification::Kind;
  switch (n.kind) {
    case Kind::Created:
    case Kind::RenamedTo:
      for (const auto& p : n.paths) consider(p);
      break;
    case Kind::Written:
      for (const auto& p : n.paths) board_->written(p);
      break;
    case Kind::WriteClosed:
      for (const auto& p : n.paths) board_->write_closed(p);
      break;
    case Kind::Overflow: overflowed(n.since); break;
    case Kind::WatchLost:
      for (const auto& p : n.paths) lost(p, n.since);
      break;
    case Kind::WatchRestored:
      for (const auto& p : n.paths) restored(p);
      break;
    case Kind::Other: break;
  }
}

bool NewFileDetector::in_data_folder(const std::string& raw, dev_t dev) {
  if (data_folder_.empty()) return false;
  if (is_below(raw, data_folder_)) return true;
  // The same folder reached by another spelling of its path (a link, a doubled "/").
  auto slash = raw.find_last_of('/');
  if (slash == std::string::npos) return false;
  std::pair<dev_t, ino_t> own;
  {
    std::lock_guard lock(data_folder_mutex_);
    if (!data_folder_id_) {
      struct stat b {};
      if (::stat(data_folder_.c_str(), &b) != 0) return false;
      data_folder_id_.emplace(b.st_dev, b.st_ino);
    }
    own = *data_folder_id_;
  }
  // An entry lies on its folder's device: most files are told apart without a look at the folder.
  if (dev != own.first) return false;
  std::string parent = slash == 0 ? std::string("/") : raw.substr(0, slash);
  struct stat a {};
  return ::stat(parent.c_str(), &a) == 0 && a.st_dev == own.first && a.st_ino == own.second;
}

bool NewFileDetector::within_watched(const std::string& raw) const {
  std::lock_guard lock(roots_mutex_);
  if (!rooted_) return true;  // a detector fed by hand, with no trees named
  for (const auto& [path, r] : roots_) {
    // A file in a folder that starts with "." is hidden with it, unless that folder is itself
    // watched; the notifier names files by the root's own spelling.
    const std::string root = without_trailing_slashes(path);
    if (!is_below(raw, root)) continue;
    if (!r.recursive && raw.find('/', below_root_start(root)) != std::string::npos) continue;
    if (!hidden_folder_between(raw, root)) return true;
  }
  return false;
}

void NewFileDetector::consider(const std::string& raw) {
  struct stat st {};
  if (::lstat(raw.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
  auto slash = raw.find_last_of('/');
  std::string name = slash == std::string::npos ? raw : raw.substr(slash + 1);
  bool name_ok = !name.empty() && is_valid_utf8(name);
  if (!name_ok) name.clear();
  if (is_skipped_file_name(name)) return;
  if (!within_watched(raw)) return;
  // Only what lies in the folder is sent: a link could name any file the user can read, and
  // others may write in a watched folder.
  if (S_ISLNK(st.st_mode)) {
    logger().info("[folder-watcher] not following the symbolic link {}", escape_for_log(path_text(raw)));
    return;
  }
  if (in_data_folder(raw, st.st_dev)) return;
  std::string text = path_text(raw);
  std::string filename = name_ok ? name : "file";

  if (!recent_->accept(text, stamp_of(st))) return;
  {
    std::lock_guard lock(recent_mutex_);
    auto wall = WallClock::now();
    while (!accepted_.empty() &&
           (accepted_.size() >= kAcceptedMemory || wall - accepted_.front().first > kAcceptedMemoryAge))
      accepted_.pop_front();
    accepted_.emplace_back(wall, raw);
  }
  bool fresh = pending_->with([&](std::set<std::string>& s) { return s.insert(text).second; });
  if (!fresh) return;

  // The page hands the path back to upload it: text that is not the path's own bytes is
  // remembered, so the upload can find the file.
  path_text_for_page(raw);
  logger().info("[folder-watcher] detected new file: {}", escape_for_log(text));
  board_->start(raw, std::move(text), std::move(filename), stamp_of(st));
}

std::set<std::string> NewFileDetector::accepted_since(WallClock::time_point t, const std::string& under) const {
  std::set<std::string> out;
  std::lock_guard lock(recent_mutex_);
  for (auto it = accepted_.rbegin(); it != accepted_.rend() && it->first >= t; ++it)
    if (under.empty() || is_below(it->second, under)) out.insert(it->second);
  return out;
}

void NewFileDetector::rescan(const std::string& root, bool recursive, WallClock::time_point since,
                             const std::set<std::string>& reported) {
  const auto threshold = since - kFileTimeSlack;
  std::vector<std::string> found;
  std::vector<std::string> dirs = {root};
  std::set<std::pair<dev_t, ino_t>> visited;  // a folder met twice (a bind mount loop) is walked once
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !visited.emplace(ds.st_dev, ds.st_ino).second)
      continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(dir, name);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat cs {};
        is_dir = ::lstat(child.c_str(), &cs) == 0 && S_ISDIR(cs.st_mode);
      }
      if (is_dir) {
        if (recursive) dirs.push_back(std::move(child));
      } else if (is_new_since(child, threshold)) {
        found.push_back(std::move(child));
      }
    }
    ::closedir(d);
  }
  for (const auto& f : found)
    if (!reported.count(f)) consider(f);
}

void NewFileDetector::watching(const std::string& path, bool recursive) {
  std::lock_guard lock(roots_mutex_);
  roots_[path] = Root{recursive};
  rooted_ = true;
}

bool NewFileDetector::adding(const std::string& path, bool recursive) {
  std::lock_guard lock(roots_mutex_);
  rooted_ = true;
  return roots_.try_emplace(path, Root{recursive}).second;
}

void NewFileDetector::unwatched(const std::string& path) {
  {
    std::lock_guard lock(roots_mutex_);
    roots_.erase(path);
  }
  // Files settling below the folder are dropped, unless another watched folder holds them.
  board_->forget_below(without_trailing_slashes(path), [this](const std::string& raw) { return within_watched(raw); });
}

bool NewFileDetector::is_lost(const std::string& path) const {
  std::lock_guard lock(roots_mutex_);
  auto it = roots_.find(path);
  return it != roots_.end() && it->second.lost;
}

void NewFileDetector::overflowed(WallClock::time_point since) {
  logger().warn("[folder-watcher] notify error: the event queue overflowed; scanning the watched folders again");
  board_->writes_unknown();
  std::vector<std::pair<std::string, bool>> roots;
  {
    std::lock_guard lock(roots_mutex_);
    for (const auto& [path, r] : roots_)
      if (!r.lost) roots.emplace_back(path, r.recursive);
  }
  const auto threshold = since - kFileTimeSlack;
  auto mark = WallClock::now();
  auto reported = accepted_since(threshold);
  for (const auto& [path, recursive] : roots) {
    rescan(path, recursive, since, reported);
    // Only what was accepted meanwhile is added, so a file below nested roots is not reported
    // twice once its settle is done.
    const auto next = WallClock::now();
    reported.merge(accepted_since(std::max(mark, threshold)));
    mark = next;
  }
}

void NewFileDetector::lost(const std::string& path, WallClock::time_point since) {
  auto reported = accepted_since(since - kFileTimeSlack, without_trailing_slashes(path));
  logger().warn(
      "[folder-watcher] lost the watch on {}: it was deleted, moved or unmounted; it is watched again "
      "once it is back",
      escape_for_log(path_text(path)));
  std::lock_guard lock(roots_mutex_);
  auto it = roots_.find(path);
  if (it == roots_.end()) return;
  it->second.lost = true;
  it->second.lost_since = since;
  it->second.reported_before_loss = std::move(reported);
}

void NewFileDetector::restored(const std::string& path) {
  Root was;
  {
    std::lock_guard lock(roots_mutex_);
    auto it = roots_.find(path);
    if (it == roots_.end() || !it->second.lost) return;
    was = std::move(it->second);
    it->second = Root{was.recursive};
  }
  logger().info("[folder-watcher] watching {} again", escape_for_log(path_text(path)));
  auto reported = accepted_since(was.lost_since - kFileTimeSlack);
  reported.insert(was.reported_before_loss.begin(), was.reported_before_loss.end());
  rescan(path, was.recursive, was.lost_since, reported);
}

namespace {

// What build_fs_watcher hands out: the platform's notifier, with the detector told which
// trees are watched.
class DetectingWatcher final : public FolderWatcher {
 public:
  DetectingWatcher(std::shared_ptr<NewFileDetector> detector, std::unique_ptr<FolderWatcher> notifier)
      : detector_(std::move(detector)), notifier_(std::move(notifier)) {}

  bool watch(const std::string& path, bool recursive, std::string& error) override {
    // Named before the notifier starts on it, so its first files are not taken for strays.
    const bool fresh = detector_->adding(path, recursive);
    if (!notifier_->watch(path, recursive, error)) {
      if (fresh) detector_->unwatched(path);
      return false;
    }
    detector_->restored(path);  // a lost watch armed by hand: what appeared meanwhile is new
    // A new folder was recorded whole by adding(); one already known kept its state (a loss
    // to report, the old recursive flag) until the notifier took it again.
    if (!fresh) detector_->watching(path, recursive);
    return true;
  }
  void unwatch(const std::string& path) override {
    notifier_->unwatch(path);
    detector_->unwatched(path);
  }
  bool is_lost(const std::string& path) const override { return detector_->is_lost(path); }
  std::size_t folders_left_unwatched(const std::string& path) const override {
    return notifier_->folders_left_unwatched(path);
  }

 private:
  std::shared_ptr<NewFileDetector> detector_;
  std::unique_ptr<FolderWatcher> notifier_;  // declared last: stopped first, while the detector still lives
};

}  // namespace

std::unique_ptr<FolderWatcher> build_fs_watcher(AppHandle& app, Runtime& runtime, std::shared_ptr<PendingFiles> pending,
                                                const TestHooks& hooks, std::string& error) {
  Runtime* rt = &runtime;
  auto look_hook = hooks.settle_look_hook;
  std::string data_folder;
  if (auto file = watched_folders_persist_path(hooks.environment)) {
    auto slash = file->find_last_of('/');
    if (slash != std::string::npos) data_folder = file->substr(0, slash);
  }
  auto detector = std::make_shared<NewFileDetector>(
      app, std::move(pending),
      // The wait on the loop, the look at the file on the blocking pool.
      [rt, look_hook](std::chrono::nanoseconds d, std::function<void()> task) {
        rt->run_after(d, [rt, look_hook, task = std::move(task)]() mutable {
          asio::post(rt->blocking_executor(), [look_hook, task = std::move(task)] {
            if (look_hook) look_hook();
            task();
          });
        });
      },
      [] { return std::chrono::steady_clock::now(); }, std::move(data_folder));
  FsEventSink sink{[detector](const FsNotification& n) { detector->on_change(n); },
                   [detector](const std::string& e) { detector->on_error(e); }};
  std::string why;
  auto notifier = hooks.fs_notifier_factory ? hooks.fs_notifier_factory(std::move(sink), why)
                                            : create_fs_notifier(std::move(sink), why, hooks.inotify_add_watch);
  if (!notifier) {
    error = "Failed to create watcher: " + why;
    return nullptr;
  }
  return std::make_unique<DetectingWatcher>(std::move(detector), std::move(notifier));
}

}  // namespace pt
