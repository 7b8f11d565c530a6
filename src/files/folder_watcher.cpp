#include "files/folder_watcher.hpp"


#include <sys/stat.h>

#include <array>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace pt {
namespace {
std::mutex g_factory_mutex;
FsNotifierFactory g_factory;
}  // namespace

FsNotifierFactory set_fs_notifier_factory(FsNotifierFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  std::swap(g_factory, factory);
  return factory;
}

bool is_skipped_file_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  // The suffixes are ASCII, and no non-ASCII letter lower-cases to the ASCII letters they use,
  // so lower-casing ASCII alone decides the same as full Unicode lower-casing.
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

NewFileDetector::NewFileDetector(AppHandle& app, std::shared_ptr<PendingFiles> pending, Scheduler schedule,
                                 Clock now)
    : app_(app), pending_(std::move(pending)), schedule_(std::move(schedule)), now_(std::move(now)) {}

void NewFileDetector::on_error(const std::string& description) {
  logger().warn("[folder-watcher] notify error: {}", escape_for_log(description));
}

void NewFileDetector::on_change(const FsNotification& n) {
  if (n.kind != FsNotification::Kind::Created && n.kind != FsNotification::Kind::RenamedTo) return;
  for (const auto& p : n.paths) consider(p);
}

void NewFileDetector::consider(const std::string& raw) {
  struct stat st {};
  if (::stat(raw.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto slash = raw.find_last_of('/');
  std::string name = slash == std::string::npos ? raw : raw.substr(slash + 1);
  bool name_ok = !name.empty() && is_valid_utf8(name);
  if (!name_ok) name.clear();
  if (is_skipped_file_name(name)) return;
  std::string text = path_text(raw);
  std::string filename = name_ok ? name : "file";

  {
    std::lock_guard lock(recent_mutex_);
    auto now = now_();
    while (!recent_order_.empty() && now - recent_order_.front().first >= kDedupWindow) {
      recent_events_.erase(recent_order_.front().second);
      recent_order_.pop_front();
    }
    if (recent_events_.count(text)) return;
    recent_events_.emplace(text, now);
    recent_order_.emplace_back(now, text);
  }
  bool fresh = pending_->with([&](std::set<std::string>& s) { return s.insert(text).second; });
  if (!fresh) return;

  logger().info("[folder-watcher] detected new file: {}", escape_for_log(text));
  AppHandle* app = &app_;
  auto pending = pending_;
  schedule_(kSettleDelay, [app, pending, raw, text, filename] {
    settle_new_file(*app, raw, text, filename, *pending);
  });
}

void settle_new_file(AppHandle& app, const std::string& raw_path, const std::string& text,
                     const std::string& filename, PendingFiles& pending) {
  struct stat st {};
  bool present = ::stat(raw_path.c_str(), &st) == 0;
  pending.with([&](std::set<std::string>& s) { s.erase(text); });
  if (!present || st.st_size <= 0) return;
  app.emit(kFileDetectedEvent, file_detected_payload(filename, text));
}

std::unique_ptr<FolderWatcher> build_fs_watcher(AppHandle& app, Runtime& runtime,
                                                std::shared_ptr<PendingFiles> pending, std::string& error) {
  Runtime* rt = &runtime;
  auto detector = std::make_shared<NewFileDetector>(
      app, std::move(pending), [rt](std::chrono::nanoseconds d, std::function<void()> task) {
        rt->run_after(d, std::move(task));
      });
  FsEventSink sink{[detector](const FsNotification& n) { detector->on_change(n); },
                   [detector](const std::string& e) { detector->on_error(e); }};
  std::string why;
  FsNotifierFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  auto watcher = factory ? factory(std::move(sink), why) : create_fs_notifier(std::move(sink), why);
  if (!watcher) {
    error = "Failed to create watcher: " + why;
    return nullptr;
  }
  return watcher;
}

}  // namespace pt
