/*
 * Exercises the new-file detector: which names and paths it ignores, when a file counts as
 * settled, how reports are batched, and how overflows, lost watches and the application's own
 * folder are handled. The Detector fixture replaces both the scheduler and the clock. Each case
 * queues settle tasks into a vector, moves `now` by hand and runs the queued tasks in rounds.
 * Reports land in a RecordingApp and are read back as paths. A shared PendingFiles set shows which
 * paths are still waiting to settle.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/folder_watcher.hpp"
#include "files/path_util.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

// Skipped names are hidden ones, with a leading dot, plus partial-download, temporary,
// editor-backup and lock patterns, matched in any case. The kept list shows the patterns are
// anchored: a marker in the middle of a name, without its dot, or a tilde or dollar sign out of
// place does not count.
TEST(WatcherNameRules, HiddenAndTemporaryNamesAreSkipped) {
  for (const char* name :
       {".x", ".", ".DS_Store", "report.pdf.crdownload", "NOTES.TMP", "a.Part", "clip.SWX", "f.partial", "f.download",
        "f.swp", ".tmp", "notes.txt~", "~", ".~lock.report.odt#", "~$report.docx", "~$"})
    EXPECT_TRUE(is_skipped_file_name(name)) << name;
  for (const char* name : {"a.tmp.pdf", "tmp", "report.pdf", "", "tmp.", "partial", "x.parts", "~notes.txt", "a~b.txt",
                           "$report.docx", "lock.report.odt#"})
    EXPECT_FALSE(is_skipped_file_name(name)) << name;
}

// Keys come out sorted, and a byte that is not valid UTF-8 in a path becomes U+FFFD (EF BF BD)
// instead of failing.
TEST(WatcherPayload, SortedKeysAndLossyPath) {
  EXPECT_EQ(file_detected_payload("a.txt", "/w/a.txt"), R"({"filename":"a.txt","path":"/w/a.txt"})");
  EXPECT_EQ(path_text("/w/\xff.txt"), "/w/\xEF\xBF\xBD.txt");
}

// Drives the detector by hand: a clock the test moves and settle tasks the test runs.
class Detector : public ::testing::Test {
 protected:
  // The scheduler lambda records each delay and task instead of running it, and the clock lambda
  // returns the fixture's `now`, so time moves only when a case adds to it.
  Detector()
      : pending(std::make_shared<PendingFiles>()),
        detector(
            app, pending,
            [this](std::chrono::nanoseconds delay, std::function<void()> task) {
              delays.push_back(delay);
              tasks.push_back(std::move(task));
            },
            [this] { return now; }) {}

  void notify(FsNotification::Kind kind, std::vector<std::string> paths) {
    detector.on_change({kind, std::move(paths)});
  }
  // The `since` time is what overflow and lost or restored watch notifications carry with them.
  void notify_at(FsNotification::Kind kind, const std::string& path, WallClock::time_point since) {
    detector.on_change({kind, {path}, since});
  }
  // Moves the queue out before running it, so a task that reschedules adds to the fresh vector and
  // waits for the next round instead of running in this one.
  void run_tasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  // Every report these cases read this way must be a single-file event; any other event name fails
  // the case.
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
  // Declared last, so it is built after `app`, `pending` and the vectors its lambdas write to, and
  // destroyed before them.
  NewFileDetector detector;
};

// Only creations and renames count. From a batch of eight paths only the regular, visible file is
// kept: the hidden and partial names, the folder, the missing path and all three symbolic links
// are dropped.
TEST_F(Detector, OnlyCreationsAndRenamesOfRegularVisibleFiles) {
  auto file = dir.write("a.txt", "x");
  auto hidden = dir.write(".hidden", "x");
  auto partial = dir.write("b.pdf.crdownload", "x");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(file, dir / "link-to-file");
  std::filesystem::create_symlink(dir / "sub", dir / "link-to-dir");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  notify(FsNotification::Kind::Other, {file});
  // An Other notification schedules nothing, even for a file that would be accepted.
  EXPECT_TRUE(tasks.empty());
  LogCapture log;
  notify(FsNotification::Kind::Created, {hidden, partial, dir / "sub", dir / "gone", dir / "link-to-dir",
                                         dir / "dangling", file, dir / "link-to-file"});
  // One task per accepted file, each waiting the 500 ms settle delay.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(delays[0], std::chrono::milliseconds(500));
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] [folder-watcher] detected new file: " + file), std::string::npos);
  // a link is never followed, whatever it names, and the log says so
  for (const char* link : {"link-to-file", "link-to-dir", "dangling"})
    EXPECT_NE(log.text().find("INFO  plumtrax_desktop] [folder-watcher] not following the symbolic link " + dir / link),
              std::string::npos)
        << link;
  // The file joins the pending set when it is detected and leaves it once its settle task reports
  // it.
  EXPECT_EQ(pending->get(), (std::set<std::string>{file}));
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  EXPECT_TRUE(pending->get().empty());
  EXPECT_EQ(app.events()[0].payload.dump(), R"({"filename":"a.txt","path":")" + file + R"("})");
}

// Past the first few of a moment, files that settle together go to the page in one event.
TEST_F(Detector, ABurstGoesToThePageInAFewEvents) {
  // Forty files detected together get forty tasks, and all of them settle in one round with no
  // further waiting.
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back(dir.write("f" + std::to_string(i) + ".txt", "x"));
  notify(FsNotification::Kind::Created, files);
  now += std::chrono::milliseconds(500);
  run_tasks();  // every file settles; the first few go at once
  // Only kReportedAlonePerWindow of them become single-file events; the rest are held, and one
  // task is scheduled kReportWindow later.
  ASSERT_EQ(app.events().size(), kReportedAlonePerWindow);
  ASSERT_EQ(tasks.size(), 1u);  // the rest at the end of the window
  EXPECT_EQ(delays.back(), kReportWindow);
  now += kReportWindow;
  // That task sends every held file in one folder-watcher-files-detected event, each entry in the
  // single-file payload format.
  run_tasks();
  const auto events = app.events();
  ASSERT_EQ(events.size(), kReportedAlonePerWindow + 1);
  EXPECT_EQ(events.back().name, "folder-watcher-files-detected");
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kReportedAlonePerWindow; ++i) paths.push_back(events[i].payload["path"]);
  for (const auto& f : events.back().payload["files"]) {
    EXPECT_EQ(f.dump(), file_detected_payload(f["filename"].get<std::string>(), f["path"].get<std::string>()));
    paths.push_back(f["path"]);
  }
  // Sorted so the check depends on neither the order within the batch nor which files went alone.
  std::sort(paths.begin(), paths.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(paths, files);
  EXPECT_TRUE(pending->get().empty());
}

// An overflow may have swallowed the close that ends a write: the file is then judged by
// what it holds, not kept waiting for ten minutes for a close that was lost.
TEST_F(Detector, AWriteWhoseCloseWasLostInAnOverflowStillSettles) {
  auto file = dir.write("scan-0001.txt", "x");
  // Here the flag makes subfolders count as well; later cases pass false and have a subfolder's
  // files skipped.
  detector.watching(dir.path(), true);
  notify(FsNotification::Kind::Created, {file});
  notify(FsNotification::Kind::Written, {file});
  notify_at(FsNotification::Kind::Overflow, dir.path(), WallClock::now());  // the close is among what was lost
  now += std::chrono::milliseconds(500);
  run_tasks();
  now += std::chrono::milliseconds(500);
  // Reported after the second round although no WriteClosed ever followed the Written, so the lost
  // close does not hold the file for the full ten minutes.
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  EXPECT_TRUE(pending->get().empty());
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
  // No raw newline before the forged text and no raw escape byte appear anywhere in the log.
  EXPECT_EQ(text.find("\n[1999"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Trace from t, where the file is accepted: t+999 ms is dropped and leaves the stored time at t;
// t+1000 ms is accepted and stored, but no task starts because the file is still pending.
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
  // t+1500 ms is only 500 ms after the stored t+1000 ms, so it is still inside that second.
  notify(FsNotification::Kind::Created, {file});
  EXPECT_TRUE(tasks.empty());
  now += std::chrono::milliseconds(500);
  // t+2000 ms is a full second later and the file is no longer pending, so a new settle task
  // starts.
  notify(FsNotification::Kind::Created, {file});
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(reported().size(), 2u);
}

// Three files give three tasks. In one round the deleted file is dropped without a report, the
// kept one is reported, and the empty one stays pending and is rescheduled as the only new task.
TEST_F(Detector, SettleReportsOnlyFilesStillThereAndAwaitsEmptyOnes) {
  auto empty = dir.write("empty.txt", "");
  auto gone = dir.write("gone.txt", "x");
  auto kept = dir.write("kept.txt", "x");
  notify(FsNotification::Kind::Created, {empty, gone, kept});
  notify(FsNotification::Kind::WriteClosed, {empty});  // as after `touch`
  ASSERT_EQ(tasks.size(), 3u);
  std::filesystem::remove(gone);
  now += std::chrono::milliseconds(500);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{kept}));
  EXPECT_EQ(pending->get(), (std::set<std::string>{empty}));
  EXPECT_EQ(tasks.size(), 1u);
}

using Kind = FsNotification::Kind;

// Created empty, then written in place later (as an editor saves): sent once it has content
// and has settled. One that stays empty is looked at less and less often, and never sent.
TEST_F(Detector, AnEmptyFileIsAwaitedUntilItHasContentOrTenMinutesHavePassed) {
  // Both empty files are still pending after three rounds. Once the note gets content, a Written
  // and a WriteClosed, one more round reports it. The other is then followed through the delays
  // the detector asks for.
  auto note = dir.write("report.md", "");
  auto stays = dir.write("placeholder.txt", "");
  notify(Kind::Created, {note, stays});
  notify(Kind::WriteClosed, {note, stays});
  for (int i = 0; i < 3; ++i) {  // 1.5 s
    now += std::chrono::milliseconds(500);
    run_tasks();
  }
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(pending->get(), (std::set<std::string>{note, stays}));
  TempDir::write_to(note, "# Report\n");
  notify(Kind::Written, {note});
  notify(Kind::WriteClosed, {note});
  now += std::chrono::milliseconds(500);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{note}));
  EXPECT_EQ(pending->get(), (std::set<std::string>{stays}));

  LogCapture log;
  int looks = 0;
  // Advances the clock by exactly the last delay the detector requested. The 10,000-look cap ends
  // the loop if the file is never given up.
  while (!tasks.empty() && looks < 10'000) {
    now += delays.back();
    run_tasks();
    ++looks;
  }
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(delays.back(), kEmptyLookPause);
  // At a steady 500 ms, ten minutes would take 1200 looks; staying under 400 shows the pause
  // between looks grows toward kEmptyLookPause.
  EXPECT_LT(looks, 400);
  EXPECT_EQ(reported(), (std::vector<std::string>{note}));
  EXPECT_TRUE(pending->get().empty());
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] [folder-watcher] " + stays +
                            " is still empty after 10 minutes; not sent"),
            std::string::npos)
      << log.text();
}

// The clock does not move between these rounds. The file grew from 5 to 14 bytes after detection,
// so the first look finds a change and waits another 500 ms, and the second look finds 14 again
// and reports.
TEST_F(Detector, AGrowingFileWaitsUntilALookFindsItUnchanged) {
  auto file = dir.write("video.mp4", "first");
  notify(Kind::Created, {file});
  TempDir::write_to(file, "first and more");  // without write notifications: the size tells
  run_tasks();
  EXPECT_TRUE(app.events().empty());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(delays.back(), std::chrono::milliseconds(500));
  EXPECT_EQ(pending->get(), (std::set<std::string>{file}));
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(pending->get().empty());
}

// Empty when it was noticed, but filled and closed before the first look, so one 500 ms round is
// enough.
TEST_F(Detector, AFileWrittenAtOnceIsReportedAtTheFirstLook) {
  auto file = dir.write("photo.jpg", "");  // notified before its writer wrote anything
  notify(Kind::Created, {file});
  TempDir::write_to(file, "jpeg data");
  notify(Kind::Written, {file});
  notify(Kind::WriteClosed, {file});
  now += std::chrono::milliseconds(500);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  EXPECT_TRUE(tasks.empty());
}

// Trace: the look at T+500 ms finds the file still open. The close comes at T+900 ms, so the look
// at T+1000 ms is only 100 ms after it. That look asks for 400 ms more, putting the comparison a
// full settle wait after the close, at T+1400 ms.
TEST_F(Detector, AClosedFileIsComparedASettleWaitAfterItsClose) {
  auto file = dir.write("slow.bin", "part");
  notify(Kind::Created, {file});
  notify(Kind::Written, {file});
  now += std::chrono::milliseconds(500);
  run_tasks();  // still open
  now += std::chrono::milliseconds(400);
  TempDir::write_to(file, "part and the rest");
  notify(Kind::WriteClosed, {file});
  now += std::chrono::milliseconds(100);
  run_tasks();  // 100 ms after the close: too soon to tell
  EXPECT_TRUE(app.events().empty());
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_EQ(delays.back(), std::chrono::milliseconds(400));
  now += std::chrono::milliseconds(400);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
}

// After a Written with no WriteClosed, five unchanged 500 ms looks still report nothing; only
// after the close does the next look report.
TEST_F(Detector, AFileOpenForWritingWaitsThoughItLooksUnchanged) {
  auto file = dir.write("download.iso", "some bytes");
  notify(Kind::Created, {file});
  notify(Kind::Written, {file});
  for (int i = 0; i < 5; ++i) {  // the writer pauses longer than a settle wait
    now += std::chrono::milliseconds(500);
    run_tasks();
  }
  EXPECT_TRUE(app.events().empty());
  notify(Kind::WriteClosed, {file});
  now += std::chrono::milliseconds(500);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
}

// Created empty with no write yet: looks report nothing, even after content and a Written arrive,
// until the WriteClosed.
TEST_F(Detector, AFileCreatedEmptyIsAwaitedUntilItsWriterClosesIt) {
  auto file = dir.write("capture.mov", "");
  notify(Kind::Created, {file});
  run_tasks();
  EXPECT_TRUE(app.events().empty());
  TempDir::write_to(file, "frames");
  notify(Kind::Written, {file});
  run_tasks();
  notify(Kind::WriteClosed, {file});
  now += std::chrono::milliseconds(500);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  // Renamed in empty: awaited as well, and sent once it has content.
  auto empty = dir.write("empty-in.txt", "");
  // A file renamed in while empty gets one task that keeps rescheduling; once filled, two more
  // rounds report it with no further notification.
  notify(Kind::RenamedTo, {empty});
  run_tasks();
  EXPECT_EQ(tasks.size(), 1u);
  TempDir::write_to(empty, "filled");
  run_tasks();
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file, empty}));
}

// Still open for writing, it is reported at exactly ten minutes after detection, since 9:59.999 is
// not enough, together with a WARN line.
TEST_F(Detector, StillChangingAfterTenMinutesIsReportedWithAWarning) {
  auto file = dir.write("screen.log", "x");
  notify(Kind::Created, {file});
  notify(Kind::Written, {file});
  now += std::chrono::minutes(10) - std::chrono::milliseconds(1);
  run_tasks();
  EXPECT_TRUE(app.events().empty());
  now += std::chrono::milliseconds(1);
  LogCapture log;
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] " + file +
                            " is still changing after 10 minutes; reporting it anyway"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(pending->get().empty());
}

// The temporary name is renamed away before any look. In the one round both tasks run, and only
// the final name is reported.
TEST_F(Detector, RenamedAwayBeforeSettlingOnlyTheNewNameIsReported) {
  auto temp = dir.write("report.docx.a8Hk2z", "half");
  notify(Kind::Created, {temp});
  notify(Kind::Written, {temp});
  TempDir::write_to(temp, "half and the rest");
  notify(Kind::WriteClosed, {temp});
  std::filesystem::rename(temp, dir / "report.docx");
  notify(Kind::RenamedTo, {dir / "report.docx"});
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{dir / "report.docx"}));
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(pending->get().empty());
}

// Both files hold three bytes. The first look sees a different file under the name and waits
// again, and the second look reports.
TEST_F(Detector, AnotherFileTakingTheNameIsWaitedForAgain) {
  auto file = dir.write("a.txt", "one");
  notify(Kind::Created, {file});
  notify(Kind::WriteClosed, {file});
  auto other = dir.write("b.txt", "two");  // the same size: only the file's identity differs
  std::filesystem::rename(other, file);
  run_tasks();
  EXPECT_TRUE(app.events().empty());
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
}

// The detector that queued the task is destroyed before it runs. The task still reports, and the
// Written that was never closed does not keep it waiting.
TEST_F(Detector, AWatcherDroppedMidWaitStillReportsByTheFileAlone) {
  auto file = dir.write("a.txt", "x");
  {
    NewFileDetector gone(
        app, pending,
        [this](std::chrono::nanoseconds, std::function<void()> task) { tasks.push_back(std::move(task)); },
        [this] { return now; });
    gone.on_change({Kind::Created, {file}});
    gone.on_change({Kind::Written, {file}});
  }  // no close will be notified now
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
}

// With the home folder given, written here with a trailing slash, paths inside it are dropped
// however they are reached: directly, a temporary file beside the config, through a symlinked
// alias, or with a doubled slash. Only the file beside the folder is reported.
TEST_F(Detector, TheApplicationsOwnFolderIsNeverReported) {
  auto own = dir.write(".plumtrax/watched_folders.json", "[]");
  auto own_tmp = dir.write(".plumtrax/watched_folders.json.Xy12Ab", "[]");
  std::filesystem::create_symlink(dir / ".plumtrax", dir / "alias");
  auto beside = dir.write("notes.txt", "x");
  NewFileDetector with_home(
      app, pending, [this](std::chrono::nanoseconds, std::function<void()> task) { tasks.push_back(std::move(task)); },
      [this] { return now; }, dir / ".plumtrax/");
  with_home.on_change(
      {Kind::RenamedTo,
       {own, own_tmp, dir / "alias/watched_folders.json", dir.path() + "//.plumtrax/watched_folders.json", beside}});
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{beside}));
}

// The home folder does not exist when the detector is built or at the first notification. Once
// created, it is still recognized when reached through an alias.
TEST_F(Detector, TheApplicationsOwnFolderMadeLaterIsNeverReported) {
  NewFileDetector with_home(
      app, pending, [this](std::chrono::nanoseconds, std::function<void()> task) { tasks.push_back(std::move(task)); },
      [this] { return now; }, dir / ".plumtrax");
  auto before = dir.write("before.txt", "x");
  with_home.on_change({Kind::Created, {before}});  // looked for while it does not exist yet
  dir.write(".plumtrax/watched_folders.json", "[]");
  std::filesystem::create_symlink(dir / ".plumtrax", dir / "alias");
  with_home.on_change({Kind::RenamedTo, {dir / "alias/watched_folders.json"}});
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{before}));
}

// A link in the own folder to a file on another device is still in the own folder.
TEST_F(Detector, ALinkInTheApplicationsOwnFolderToAnotherDeviceIsNeverReported) {
  // The outside file is placed under /dev/shm so it can sit on another device; the case skips
  // itself if it cannot write there or if the device turns out to be the same.
  std::string elsewhere = "/dev/shm/pt-own-link-" + std::to_string(::getpid());
  {
    std::ofstream out(elsewhere);
    out << "x";
    if (!out) GTEST_SKIP() << "no /dev/shm here";
  }
  // Removes the outside file on every return after this point, skips included.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{elsewhere};
  struct stat a {
  }, b{};
  if (::stat(elsewhere.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the test folder's device";
  std::filesystem::create_directory(dir / ".plumtrax");
  std::filesystem::create_symlink(elsewhere, dir / ".plumtrax/link");
  std::filesystem::create_symlink(dir / ".plumtrax", dir / "alias");
  NewFileDetector with_home(
      app, pending, [this](std::chrono::nanoseconds, std::function<void()> task) { tasks.push_back(std::move(task)); },
      [this] { return now; }, dir / ".plumtrax");
  // Both paths, one through the alias and one direct, lead to a link into the home folder that
  // names a file on another device; neither is reported.
  with_home.on_change({Kind::Created, {dir / "alias/link", dir / ".plumtrax/link"}});
  run_tasks();
  EXPECT_EQ(reported(), std::vector<std::string>{});
}

// A rescan that outlasts the de-duplication window, with each settle done at once: a file
// below two nested roots is still reported once.
TEST_F(Detector, AnOverflowReportsAFileBelowNestedRootsOnce) {
  std::filesystem::create_directories(dir / "w/sub");
  auto since = WallClock::now();
  auto file = dir.write("w/sub/f.txt", "x");
  // Each clock read adds twice kDedupWindow, and the scheduler runs tasks at once. As a result
  // every check during the rescan sees time past the de-duplication window.
  std::chrono::steady_clock::time_point t{};
  NewFileDetector eager(
      app, pending, [](std::chrono::nanoseconds, std::function<void()> task) { task(); },
      [&t] { return t += kDedupWindow * 2; });
  eager.watching(dir / "w", true);
  eager.watching(dir / "w/sub", false);
  // The overflow rescans both roots, and each holds the file, yet it is reported only once.
  eager.on_change({Kind::Overflow, {}, since});
  EXPECT_EQ(reported(), (std::vector<std::string>{file}));
}

TEST_F(Detector, ALostFolderIsRescannedWhenRestored) {
  std::filesystem::create_directories(dir / "w/sub");
  auto old_file = dir.write("w/old.txt", "x");
  auto moved_in = dir.write("elsewhere.txt", "x");
  detector.watching(dir / "w", true);
  std::this_thread::sleep_for(kFileTimeSlack + std::chrono::milliseconds(50));  // so its file times are old
  // The sleep above puts the old files' times more than kFileTimeSlack before lost_at.
  auto lost_at = WallClock::now();
  LogCapture log;
  notify_at(Kind::WatchLost, dir / "w", lost_at);
  EXPECT_TRUE(detector.is_lost(dir / "w"));
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] lost the watch on " + dir / "w"),
            std::string::npos);
  auto fresh = dir.write("w/sub/fresh.txt", "x");
  std::filesystem::rename(moved_in, dir / "w/moved-in.txt");  // an old file moved in counts as new
  TempDir::write_to(old_file, "edited");                      // an old file edited does not
  // Restoring with the same `since` rescans the folder: a new file in a subfolder and a file moved
  // in are reported, while the old file edited in place is not.
  notify_at(Kind::WatchRestored, dir / "w", lost_at);
  EXPECT_FALSE(detector.is_lost(dir / "w"));
  run_tasks();
  auto events = reported();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{dir / "w/moved-in.txt", fresh}));
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] [folder-watcher] watching " + dir / "w" + " again"),
            std::string::npos);
}

// A name that is not UTF-8 is sent with the filename "file", and its path has U+FFFD in place of
// the bad byte.
TEST_F(Detector, NotUtf8NameReportedAsFile) {
  auto odd = dir.write("caf\xe9.txt", "x");
  notify(FsNotification::Kind::Created, {odd});
  run_tasks();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload["filename"], "file");
  EXPECT_EQ(app.events()[0].payload["path"], dir.path() + "/caf\xEF\xBF\xBD.txt");
}

// An editor saving twice: a new file renamed over the document each time.
void save_over(const std::string& path, const std::string& content) {
  // Writing to a separate file and renaming it puts a different file under the document's name
  // each time.
  TempDir::write_to(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

// A repeat within the second is dropped only while the file under the name is the one reported.
// The save at 0.6 s puts a new file there, so it is accepted and reported, and a repeat for that
// new file is dropped in turn.
TEST_F(Detector, ARepeatWithinTheSecondIsDroppedOnlyWhileTheFileIsTheOneReported) {
  const std::string doc = dir / "doc.txt";
  save_over(doc, "first");
  notify(Kind::RenamedTo, {doc});
  run_tasks();
  ASSERT_EQ(reported().size(), 1u);
  now += std::chrono::milliseconds(300);
  notify(Kind::RenamedTo, {doc});  // the same file again: dropped
  EXPECT_TRUE(tasks.empty());
  save_over(doc, "second, longer");
  now += std::chrono::milliseconds(300);
  notify(Kind::RenamedTo, {doc});  // another file under the name, 0.6 s after the first
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{doc, doc}));
  now += std::chrono::milliseconds(300);
  notify(Kind::RenamedTo, {doc});  // and that one is not reported twice either
  EXPECT_TRUE(tasks.empty());
}

// A file is kept when some watched folder contains it with no hidden folder in between.
// .config/other.txt is skipped because .config lies between it and dir, while
// .config/app/settings.txt sits directly in a watched folder.
TEST_F(Detector, FilesBelowHiddenFoldersAreSkippedUnlessTheFolderIsWatched) {
  detector.watching(dir.path(), true);
  detector.watching(dir / ".config/app", true);
  const std::vector<std::string> skipped = {dir.write(".git/objects/ab/cdef", "x"), dir.write("src/.cache/x.txt", "x"),
                                            dir.write(".config/other.txt", "x")};
  const std::vector<std::string> kept = {dir.write("src/main.c", "x"), dir.write(".config/app/settings.txt", "x")};
  notify(Kind::Created, skipped);
  notify(Kind::Created, kept);
  run_tasks();
  EXPECT_EQ(reported(), kept);
}

// A folder watched without subfolders admits only its direct children; files outside it, or in its
// subfolders, are skipped.
TEST_F(Detector, FilesOutsideEveryWatchedFolderAreSkipped) {
  detector.watching(dir / "flat", false);
  const std::vector<std::string> skipped = {dir.write("elsewhere.txt", "x"), dir.write("flat/sub/deep.txt", "x")};
  const auto kept = dir.write("flat/top.txt", "x");
  notify(Kind::Created, skipped);
  notify(Kind::Created, {kept});
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{kept}));
}

// Unwatching a drops a/one.txt from pending at once. a/b/two.txt stays because a/b is watched on
// its own. The task already queued for a/one.txt reports nothing, and a later notification for it
// queues nothing.
TEST_F(Detector, FilesSettlingInAnUnwatchedFolderAreNotReported) {
  detector.watching(dir / "a", true);
  detector.watching(dir / "a/b", true);
  detector.watching(dir / "c", true);
  const auto in_a = dir.write("a/one.txt", "x");
  const auto in_ab = dir.write("a/b/two.txt", "x");
  const auto in_c = dir.write("c/three.txt", "x");
  notify(Kind::Created, {in_a, in_ab, in_c});
  ASSERT_EQ(tasks.size(), 3u);
  detector.unwatched(dir / "a");  // a/b is still watched by itself
  EXPECT_EQ(pending->get(), (std::set<std::string>{in_ab, in_c}));
  run_tasks();
  EXPECT_EQ(reported(), (std::vector<std::string>{in_ab, in_c}));
  notify(Kind::Created, {in_a});  // one notified late, after the unwatch
  EXPECT_TRUE(tasks.empty());
}

// folder_key drops trailing slashes, single-dot segments and doubled slashes, but keeps ".." as
// written and names that start with a dot. The root stays "/", and a relative path that reduces to
// nothing becomes ".".
TEST(WatchedFolderPaths, OneFolderHowEverItIsSpelt) {
  const std::pair<const char*, const char*> cases[] = {
      {"/w", "/w"}, {"/w/", "/w"},          {"/w/.", "/w"},     {"/w//./x/", "/w/x"}, {"/", "/"},
      {"//", "/"},  {"/./", "/"},           {"w/", "w"},        {"./w", "w"},         {".", "."},
      {"./", "."},  {"/w/../x", "/w/../x"}, {"/w/.x", "/w/.x"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(folder_key(in), key) << in;
  // Only folders strictly between the watched folder and the file's own name are checked for a
  // leading dot.
  EXPECT_TRUE(hidden_folder_between("/w/.git/x", "/w"));
  EXPECT_TRUE(hidden_folder_between("/w/a/.b/c/x", "/w"));
  EXPECT_FALSE(hidden_folder_between("/w/a/x", "/w"));
  EXPECT_FALSE(hidden_folder_between("/w/.x", "/w"));   // the file's own name is judged apart
  EXPECT_FALSE(hidden_folder_between("/.w/x", "/.w"));  // the watched folder itself may be hidden
  EXPECT_TRUE(hidden_folder_between("/.h/x", "/"));
}

// on_error only logs a WARN line; the detector still queues a task for a file created afterwards.
TEST_F(Detector, ErrorsAreLoggedAndTheWatcherGoesOn) {
  LogCapture log;
  detector.on_error("queue overflowed");
  EXPECT_NE(log.text().find("WARN  plumtrax_desktop] [folder-watcher] notify error: queue overflowed"),
            std::string::npos);
  notify(FsNotification::Kind::Created, {dir.write("a", "x")});
  EXPECT_EQ(tasks.size(), 1u);
}

}  // namespace
}  // namespace pt::test
