// Folder watcher figures: the notifier's latency from a file's creation to its notification,
// the whole watcher's latency to the "folder-watcher-file-detected" event (which waits 500 ms
// on purpose), a burst of 10,000 files (how long until all are reported, whether each is
// reported exactly once, and the thread count before, during and after), and 50 slow writers,
// each file written over 2 s (each reported once, whole, and how long after its last write),
// and watch_folder / unwatch_folder of a tree of 100,000 folders through the dispatcher, with the
// longest wait of a get_app_info the page sends meanwhile on the same thread; then a one-file
// upload to the fake service while two watch_folder calls of trees of 25,000 folders each wait
// one behind the other.
// The counts are the defaults; arguments give others. Prints the figures; it never passes or fails.
//   watcher_bench [ONE_BY_ONE=20] [BURST=10000] [WRITERS=50] [FOLDERS=100000] [WALK_FOLDERS=25000]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "fake_service.hpp"
#include "files/folder_watcher.hpp"
#include "main/dispatch.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Counts events per path and wakes the waiter.
class CountingApp : public pt::AppHandle {
 public:
  bool emit(const std::string&, const std::string& payload, std::string*) override {
    auto j = pt::Json::parse(payload);
    // a file of its own, or files reported together
    std::vector<std::string> paths;
    if (j.contains("files"))
      for (const auto& f : j["files"]) paths.push_back(f["path"].get<std::string>());
    else
      paths.push_back(j["path"].get<std::string>());
    for (const auto& path : paths) {
      struct stat st {};
      off_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;  // what an upload would send now
      std::lock_guard lock(m);
      ++per_path[path];
      last_at[path] = Clock::now();
      size_at_event[path] = size;
      ++total;
    }
    cv.notify_all();
    return true;
  }
  std::optional<std::string> resolve_resource(const std::string&, std::string*) override { return {}; }
  bool wait_total(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return total >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> per_path;
  std::map<std::string, Clock::time_point> last_at;
  std::map<std::string, off_t> size_at_event;
  std::size_t total = 0;
};

// The whole watcher as the commands build it, watching `path` and its subfolders.
std::unique_ptr<pt::FolderWatcher> watch_tree(CountingApp& app, pt::Runtime& runtime, const std::string& path) {
  std::string error;
  auto w = pt::build_fs_watcher(app, runtime, std::make_shared<pt::PendingFiles>(), pt::TestHooks{}, error);
  w->watch(path, true, error);
  return w;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// One thread that delivers the page's calls in order, as the window's thread does.
class PageThread {
 public:
  explicit PageThread(pt::CommandContext& ctx) : ctx_(ctx), thread_([this] { run(); }) {}
  ~PageThread() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void call(std::string name, pt::Json args, std::function<void(pt::Outcome)> done) {
    {
      std::lock_guard lock(m_);
      queue_.push_back({std::move(name), std::move(args), std::move(done)});
    }
    cv_.notify_all();
  }

 private:
  struct Call {
    std::string name;
    pt::Json args;
    std::function<void(pt::Outcome)> done;
  };
  void run() {
    for (;;) {
      Call c;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      pt::dispatch_command(ctx_, c.name, c.args, c.done);
    }
  }
  pt::CommandContext& ctx_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Call> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs one watch command through the page's thread while get_app_info is sent every 5 ms:
// the command's time, and the longest any get_app_info waited for its answer.
void big_tree_call(PageThread& page, const char* name, pt::Json args, long folders) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::string answer;
  std::vector<double> waits;
  int pending = 0;
  auto start = Clock::now();
  Clock::time_point ended;
  page.call(name, std::move(args), [&](pt::Outcome o) {
    std::lock_guard lock(m);
    finished = true;
    ended = Clock::now();
    answer = o.text.substr(0, 60);
    cv.notify_all();
  });
  for (;;) {
    {
      std::lock_guard lock(m);
      if (finished) break;
      ++pending;
    }
    auto sent = Clock::now();
    page.call("get_app_info", pt::Json::object(), [&, sent](pt::Outcome) {
      std::lock_guard lock(m);
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      --pending;
      cv.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return pending == 0; });
  std::printf("%s of %ld folders: %.0f ms (%s); %zu get_app_info meanwhile, longest wait %.1f ms, median %.2f ms\n",
              name, folders, std::chrono::duration<double, std::milli>(ended - start).count(), answer.c_str(),
              waits.size(), percentile(waits, 1.0), percentile(waits, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, long dflt) { return argc > i ? std::max(1L, std::atol(argv[i])) : dflt; };
  const int kOneByOne = static_cast<int>(arg(1, 20));
  const std::size_t kBurst = static_cast<std::size_t>(arg(2, 10'000));
  const int kWriters = static_cast<int>(arg(3, 50));
  const long kFolders = arg(4, 100'000);
  const long kWalkFolders = arg(5, 25'000);
  pt::test::LogCapture quiet(spdlog::level::err);

  // 1. The notifier alone.
  {
    pt::test::TempDir dir;
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> seen;
    std::string error;
    auto w = pt::create_fs_notifier({[&](const pt::FsNotification& n) {
                                       std::lock_guard lock(m);
                                       for (const auto& p : n.paths) seen.emplace(p, Clock::now());
                                       cv.notify_all();
                                     },
                                     [](const std::string&) {}},
                                    error);
    w->watch(dir.path(), true, error);
    std::vector<double> ms;
    for (int i = 0; i < 500; ++i) {
      std::string p = dir / ("n" + std::to_string(i));
      auto t = Clock::now();
      pt::test::TempDir::write_to(p, "x");
      std::unique_lock lock(m);
      if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.count(p) > 0; }))
        ms.push_back(std::chrono::duration<double, std::milli>(seen[p] - t).count());
    }
    std::printf("notifier latency, creation to notification, %zu files: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  }

  pt::Runtime runtime(4);
  // 2. The whole watcher, one file at a time.
  {
    pt::test::TempDir dir;
    CountingApp app;
    auto w = watch_tree(app, runtime, dir.path());
    std::vector<double> ms;
    for (int i = 0; i < kOneByOne; ++i) {
      std::string p = dir / ("e" + std::to_string(i) + ".txt");
      auto t = Clock::now();
      pt::test::TempDir::write_to(p, "content");
      if (app.wait_total(static_cast<std::size_t>(i) + 1, std::chrono::seconds(10))) {
        std::lock_guard lock(app.m);
        ms.push_back(std::chrono::duration<double, std::milli>(app.last_at[p] - t).count());
      }
    }
    std::printf("watcher latency, creation to event (500 ms settle included), %zu files: median %.1f ms, max %.1f ms\n",
                ms.size(), percentile(ms, 0.5), percentile(ms, 1.0));
  }

  // 3. A burst.
  {
    const std::size_t kFiles = kBurst;
    pt::test::TempDir dir;
    CountingApp app;
    int threads_before = thread_count();
    auto w = watch_tree(app, runtime, dir.path());
    int threads_watching = thread_count();
    auto t = Clock::now();
    for (std::size_t i = 0; i < kFiles; ++i) pt::test::TempDir::write_to(dir / ("b" + std::to_string(i)), "x");
    double write_s = std::chrono::duration<double>(Clock::now() - t).count();
    int threads_during = thread_count();
    bool all = app.wait_total(kFiles, std::chrono::seconds(120));
    double all_s = std::chrono::duration<double>(Clock::now() - t).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // any late duplicate would show here
    int threads_after = thread_count();
    std::size_t once = 0, more = 0;
    {
      std::lock_guard lock(app.m);
      for (const auto& [p, n] : app.per_path) (n == 1 ? once : more) += 1;
    }
    std::printf(
        "burst of %zu files written in %.2f s: %s after %.2f s; %zu reported once, %zu more than once, %zu missing\n",
        kFiles, write_s, all ? "all reported" : "NOT all reported", all_s, once, more, kFiles - once - more);
    std::printf("threads: %d before the watcher, %d watching, %d during the burst, %d after\n", threads_before,
                threads_watching, threads_during, threads_after);
  }
  // 4. Slow writers: files held open and written in pieces over 2 s, the pauses longer than a
  // settle wait, all from this one thread.
  {
    const int kFiles = kWriters;
    constexpr std::size_t kPiece = 64 * 1024;
    const std::chrono::milliseconds kAt[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(700),
                                             std::chrono::milliseconds(1400), std::chrono::milliseconds(2000)};
    pt::test::TempDir dir;
    CountingApp app;
    int threads_before = thread_count();
    auto w = watch_tree(app, runtime, dir.path());
    std::vector<int> fds;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(dir / ("slow" + std::to_string(i) + ".bin"));
      fds.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    const std::string piece(kPiece, 's');
    auto start = Clock::now();
    int threads_during = 0;
    for (std::size_t k = 0; k < std::size(kAt); ++k) {
      std::this_thread::sleep_until(start + kAt[k]);
      for (int fd : fds) [[maybe_unused]]
        auto n = ::write(fd, piece.data(), piece.size());
      if (k == 1) threads_during = thread_count();
    }
    std::size_t early;
    {
      std::lock_guard lock(app.m);
      early = app.total;
    }
    std::vector<Clock::time_point> closed;
    for (int fd : fds) {
      ::close(fd);
      closed.push_back(Clock::now());
    }
    bool all = app.wait_total(kFiles, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // any late duplicate would show here
    int threads_after = thread_count();
    std::size_t once = 0, whole = 0;
    std::vector<double> after_close_ms;
    {
      std::lock_guard lock(app.m);
      for (int i = 0; i < kFiles; ++i) {
        const auto& p = paths[static_cast<std::size_t>(i)];
        if (app.per_path[p] == 1) ++once;
        if (app.size_at_event[p] == static_cast<off_t>(kPiece * std::size(kAt))) ++whole;
        if (app.last_at.count(p))
          after_close_ms.push_back(
              std::chrono::duration<double, std::milli>(app.last_at[p] - closed[static_cast<std::size_t>(i)]).count());
      }
    }
    std::printf(
        "slow writers, %d files each written over 2 s: %s; %zu reported before their last write, %zu reported "
        "once, %zu whole at their event; event after the last write: median %.1f ms, max %.1f ms\n",
        kFiles, all ? "all reported" : "NOT all reported", early, once, whole, percentile(after_close_ms, 0.5),
        percentile(after_close_ms, 1.0));
    std::printf("threads: %d before the watcher, %d while writing, %d after\n", threads_before, threads_during,
                threads_after);
  }
  runtime.shutdown();

  // 5. A tree of folders (100 at the top, the rest below them) watched and unwatched while the
  // page asks for other things.
  {
    pt::test::TempDir home, tree;
    const long below = kFolders / 100 > 1 ? kFolders / 100 - 1 : 0;
    for (int i = 0; i < 100; ++i) {
      std::string top = tree / ("d" + std::to_string(i));
      ::mkdir(top.c_str(), 0755);
      for (long j = 0; j < below; ++j) ::mkdir((top + "/e" + std::to_string(j)).c_str(), 0755);
    }
    pt::test::Harness h("http://127.0.0.1:1", {{"HOME", home.path()}});
    PageThread page(h.context());
    const long folders = 100 * (below + 1);
    big_tree_call(page, "watch_folder", pt::Json{{"req", {{"path", tree.path()}, {"recursive", true}}}}, folders);
    big_tree_call(page, "unwatch_folder", pt::Json{{"path", tree.path()}}, folders);
  }

  // 6. A one-file upload while two watches of big trees wait one behind the other.
  {
    pt::test::FakeService svc;
    pt::test::install_files_routes(svc);
    pt::test::TempDir home, trees, files;
    std::vector<std::string> roots;
    for (int t = 0; t < 2; ++t) {
      roots.push_back(trees / ("tree" + std::to_string(t)));
      ::mkdir(roots.back().c_str(), 0755);
      const long per = kWalkFolders / 100 > 1 ? kWalkFolders / 100 - 1 : 0;
      for (int i = 0; i < 100; ++i) {
        std::string top = roots.back() + "/d" + std::to_string(i);
        ::mkdir(top.c_str(), 0755);
        for (long j = 0; j < per; ++j) ::mkdir((top + "/e" + std::to_string(j)).c_str(), 0755);
      }
    }
    const std::string file = files.write("note.txt", "a small file");
    pt::test::Harness h(svc.base_url(), {{"HOME", home.path()}});
    h.sign_in();
    auto upload_ms = [&] {
      auto t = Clock::now();
      auto a = h.call("upload_to_loftbin", {{"paths", {file}}});
      if (!a.ok) std::fprintf(stderr, "upload failed: %s\n", a.text.c_str());
      return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    const double alone = upload_ms();
    auto first = h.start("watch_folder", {{"req", {{"path", roots[0]}, {"recursive", true}}}});
    auto second = h.start("watch_folder", {{"req", {{"path", roots[1]}, {"recursive", true}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both asked for, the first under way
    std::vector<double> during;
    for (int i = 0; i < 3 && second.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
      during.push_back(upload_ms());
    const bool overlapped = second.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    first.wait();
    second.wait();
    std::printf("a one-file upload: %.1f ms alone; during two queued watches of %ld folders each:", alone,
                100 * (kWalkFolders / 100 > 1 ? kWalkFolders / 100 : 1));
    for (double ms : during) std::printf(" %.1f ms", ms);
    std::printf("%s\n", overlapped ? "" : " (the watches ended before the last upload)");
  }
  return 0;
}
