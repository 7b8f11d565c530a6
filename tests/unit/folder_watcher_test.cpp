#include <gtest/gtest.h>

#include <filesystem>

#include "files/folder_watcher.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

TEST(WatcherNameRules, HiddenAndTemporaryNamesAreSkipped) {
  for (const char* name : {".x", ".", ".DS_Store", "report.pdf.crdownload", "NOTES.TMP", "a.Part", "clip.SWX",
                           "f.partial", "f.download", "f.swp", ".tmp"})
    EXPECT_TRUE(is_skipped_file_name(name)) << name;
  for (const char* name : {"a.tmp.pdf", "tmp", "report.pdf", "", "tmp.", "partial", "x.parts"})
    EXPECT_FALSE(is_skipped_file_name(name)) << name;
}

TEST(WatcherPayload, SortedKeysAndLossyPath) {
  EXPECT_EQ(file_detected_payload("a.txt", "/w/a.txt"), R"({"filename":"a.txt","path":"/w/a.txt"})");
  EXPECT_EQ(path_text("/w/\xff.txt"), "/w/\xEF\xBF\xBD.txt");
}

// Drives the detector by hand: a clock the test moves and settle tasks the test runs.
class Detector : public ::testing::Test {
 protected:
  Detector()
      : pending(std::make_shared<PendingFiles>()),
        detector(
            app, pending,
            [this](std::chrono::nanoseconds delay, std::function<void()> task) {
              delays.push_back(delay);
              tasks.push_back(std::move(task));
            },
            [this] { return now; }) {}

  void notify(FsNotification::Kind kind, std::vector<std::string> paths) { detector.on_change({kind, std::move(paths)}); }
  void run_tasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.name, "folder-watcher-file-detected");
      out.push_back(e.payload["path"]);
    }
    return out;
  }

  TempDir dir;
  RecordingApp app;
  std::shared_ptr<PendingFiles> pending;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<std::function<void()>> tasks;
  NewFileDetector detector;
};

TEST_F(Detector, OnlyCreationsAndRenamesOfRegularVisibleFiles) {
  auto file = dir.write("a.txt", "x");
  auto hidden = dir.write(".hidden", "x");
  auto partial = dir.write("b.pdf.crdownload", "x");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(file, dir / "link-to-file");
  std::filesystem::create_symlink(dir / "sub", dir / "link-to-dir");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  notify(FsNotification::Kind::Other, {file});
  EXPECT_TRUE(tasks.empty());
  LogCapture log;
  notify(FsNotification::Kind::Created, {hidden, partial, dir / "sub", dir / "gone", dir / "link-to-dir",
                                         dir / "dangling", file, dir / "link-to-file"});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(delays[0], std::chrono::milliseconds(500));
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] [folder-watcher] detected new file: " + file), std::string::npos);
  EXPECT_EQ(pending->get(), (std::set<std::string>{file, dir / "link-to-file"}));
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file, dir / "link-to-file"}));
  EXPECT_TRUE(pending->get().empty());
  EXPECT_EQ(app.events()[0].payload.dump(), R"({"filename":"a.txt","path":")" + file + R"("})");
}

TEST_F(Detector, AFileNameCannotForgeALogLine) {
  auto file = dir.write("new\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] forged\x1b[2J", "x");
  LogCapture log;
  notify(FsNotification::Kind::Created, {file});
  const std::string text = log.text();
  EXPECT_NE(text.find("] [folder-watcher] detected new file: " + dir.path() +
                      "/new\\n[1999-01-31T12:00:00Z INFO  plumtrax_desktop] forged\\u{1b}[2J\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n[1999"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(Detector, OncePerSecondPerPathAndNeverWhileSettling) {
  auto file = dir.write("a.txt", "x");
  notify(FsNotification::Kind::Created, {file});
  now += std::chrono::milliseconds(999);
  notify(FsNotification::Kind::RenamedTo, {file});  // within the second: dropped, time not refreshed
  EXPECT_EQ(tasks.size(), 1u);
  now += std::chrono::milliseconds(1);
  notify(FsNotification::Kind::Created, {file});  // a second later, but the settle wait still runs
  EXPECT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(reported().size(), 1u);
  // The notification at t+1000 entered the map before the pending set refused it, so the
  // next one is accepted only a second after that.
  now += std::chrono::milliseconds(500);
  notify(FsNotification::Kind::Created, {file});
  EXPECT_TRUE(tasks.empty());
  now += std::chrono::milliseconds(500);
  notify(FsNotification::Kind::Created, {file});
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(reported().size(), 2u);
}

TEST_F(Detector, SettleReportsOnlyFilesStillThereAndNotEmpty) {
  auto empty = dir.write("empty.txt", "");
  auto gone = dir.write("gone.txt", "x");
  auto kept = dir.write("kept.txt", "x");
  notify(FsNotification::Kind::Created, {empty, gone, kept});
  ASSERT_EQ(tasks.size(), 3u);
  std::filesystem::remove(gone);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{kept}));
  EXPECT_TRUE(pending->get().empty());
}

TEST_F(Detector, NotUtf8NameReportedAsFile) {
  auto odd = dir.write("caf\xe9.txt", "x");
  notify(FsNotification::Kind::Created, {odd});
  run_tasks();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload["filename"], "file");
  EXPECT_EQ(app.events()[0].payload["path"], dir.path() + "/caf\xEF\xBF\xBD.txt");
}

TEST_F(Detector, ErrorsAreLoggedAndTheWatcherGoesOn) {
  LogCapture log;
  detector.on_error("queue overflowed");
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] notify error: queue overflowed"), std::string::npos);
  notify(FsNotification::Kind::Created, {dir.write("a", "x")});
  EXPECT_EQ(tasks.size(), 1u);
}

}  // namespace
}  // namespace pt::test
