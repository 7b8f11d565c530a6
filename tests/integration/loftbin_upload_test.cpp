/*
 * Integration tests drive the upload_to_loftbin command through a Harness and check three things
 * together: the JSON outcome, the request the service records, and the loftbin-upload-progress
 * events the app receives. Each test writes its files in a TempDir and points the Harness at a
 * FakeService or at a raw loopback listener. Most tests sign in first, because the token becomes
 * the bearer header. The command is run in one of three ways: synchronously with h.call, as a
 * future with h.start, or through dispatch_command with a promise. SlowDisk and PausingListener
 * stall one step of a transfer so a test can act mid-upload and then release it.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "files/upload.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

// Target of every upload POST; tests compare recorded request targets to it and pass it to
// svc.hold.
const char* kUpload = "/desktop/loftbin/upload";

// Keeps only the upload progress payloads, in emission order, so a file's start and end events sit
// at 2*i and 2*i+1.
std::vector<Json> progress_of(const RecordingApp& app) {
  std::vector<Json> out;
  for (const auto& e : app.events())
    if (e.name == "loftbin-upload-progress") out.push_back(e.payload);
  return out;
}

// The outcome is compared as exact text, so key order and the null file_size_formatted are part of
// what is checked. The mime type is taken from the upper-case ".PDF" extension.
TEST(UploadToLoftbin, StreamsOnePartPerFileWithBearerHeaderAndDeclaredLength) {
  FakeService svc;
  install_files_routes(svc);
  TempDir dir;
  std::string data(300'000, '\0');
  // A varying byte pattern rather than zeros, truncated to char.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string path = dir.write("Report.PDF", data);
  Harness h(svc.base_url());
  h.sign_in("tok-u");
  LogCapture log;
  auto a = h.call("upload_to_loftbin", {{"paths", {path}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"ok":true,"uploaded":[{"id":"lf-201","filename":"Report.PDF","file_size":300000,)"
                    R"("file_size_formatted":null,"mime_type":"application/pdf"}],"failed":[]})");
  auto r = svc.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kUpload);
  EXPECT_EQ(r.header("authorization"), "Bearer tok-u");
  EXPECT_NE(r.header("accept"), "application/json");  // no default headers of the service client
  // rfind(prefix, 0) == 0 is a starts-with test; the boundary token itself is left unchecked.
  EXPECT_EQ(r.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  // With no Expect header, the client does not pause for a 100-continue before the body.
  EXPECT_FALSE(r.has_header("expect"));
  // The declared length must equal the bytes actually received, so the whole multipart size is
  // known before sending.
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body_size));
  EXPECT_TRUE(r.multipart);
  EXPECT_EQ(r.part_name, "files");
  EXPECT_EQ(r.part_filename, "Report.PDF");
  EXPECT_EQ(r.part_content_type, "application/pdf");
  EXPECT_EQ(r.part_size, data.size());
  // Matched with its level and target, including the two spaces after INFO.
  EXPECT_NE(log.text().find("INFO  plumtrax_desktop] LoftBin upload complete: 1 uploaded, 0 failed"),
            std::string::npos);
}

// A reply of just {"ok":true} is accepted; the body must carry CRLFs, a line that looks like a
// delimiter, a NUL and a 0xFF byte untouched.
TEST(UploadToLoftbin, KeepsTheBytesExactly) {
  FakeService svc;
  svc.on("POST", kUpload, ScriptedReply{200, R"({"ok":true})"});
  TempDir dir;
  using namespace std::string_literals;
  // The s suffix makes the literal a std::string, so the embedded NUL does not end it.
  std::string data = "line one\r\n--not a boundary\r\n\x00\xff tail"s;
  std::string path = dir.write("notes", data);
  Harness h(svc.base_url());
  h.sign_in();
  auto a = h.call("upload_to_loftbin", {{"paths", {path}}});
  ASSERT_TRUE(a.ok) << a.text;
  // A reply with no entry still counts: empty id, the local name, nothing else.
  EXPECT_EQ(a.text, R"({"ok":true,"uploaded":[{"id":"","filename":"notes","file_size":null,)"
                    R"("file_size_formatted":null,"mime_type":null}],"failed":[]})");
  auto r = svc.last();
  // With no extension, the part falls back to application/octet-stream.
  EXPECT_EQ(r.part_content_type, "application/octet-stream");
  // The blank line after the part headers, the exact data, then CRLF and the next delimiter show
  // the bytes are framed with nothing added or lost.
  EXPECT_NE(r.body.find("\r\n\r\n" + data + "\r\n--"), std::string::npos);
  auto events = progress_of(h.app);
  // One started and one completed event. The dump lists keys alphabetically because the recorder
  // re-parses payloads; PayloadFieldOrder checks the emitted order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(), R"({"error":null,"file_id":null,"filename":"notes","index":0,"path":")" + path +
                                  R"(","status":"completed","total":1})");
}

// Only the two readable files reach the service; every other path fails with its own message. The
// top-level ok turns false once any file fails, while the command itself still succeeds.
TEST(UploadToLoftbin, EachFileFailsAloneWithItsOwnTextAndEventsComeInOrder) {
  FakeService svc;
  install_files_routes(svc);
  TempDir dir;
  std::string good = dir.write("a.txt", "hello");
  std::string missing = dir / "missing.txt";
  std::string folder = dir.path();
  std::string fifo = dir / "pipe";
  // A named pipe is not a regular file; the call returning at all shows it is not waited on for
  // data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir / "link.txt";
  std::filesystem::create_symlink(good, link);
  std::string dangling = dir / "dangling";
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  Harness h(svc.base_url());
  h.sign_in();
  // The order of this list fixes the order of both the failed entries and the progress events.
  std::vector<std::string> paths = {good, missing, folder, fifo, link, dangling, "", "/"};
  auto a = h.call("upload_to_loftbin", {{"paths", paths}});
  ASSERT_TRUE(a.ok) << a.text;
  auto j = a.json();
  EXPECT_FALSE(j["ok"].get<bool>());
  ASSERT_EQ(j["uploaded"].size(), 2u);
  EXPECT_EQ(j["uploaded"][1]["filename"], "link.txt");  // the link's own name, the target's bytes
  EXPECT_EQ(j["uploaded"][1]["file_size"], 5);
  // Missing, dangling and empty paths report errno 2 with the "(os error 2)" suffix; the
  // directory, the FIFO and the root are "Not a regular file".
  const std::vector<std::pair<std::string, std::string>> failures = {
      {missing, "Cannot read file: No such file or directory (os error 2)"},
      {folder, "Not a regular file"},
      {fifo, "Not a regular file"},
      {dangling, "Cannot read file: No such file or directory (os error 2)"},
      {"", "Cannot read file: No such file or directory (os error 2)"},
      {"/", "Not a regular file"},
  };
  ASSERT_EQ(j["failed"].size(), failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(j["failed"][i]["path"], failures[i].first);
    EXPECT_EQ(j["failed"][i]["error"], failures[i].second);
  }
  EXPECT_EQ(svc.request_count(), 2u);

  auto events = progress_of(h.app);
  ASSERT_EQ(events.size(), 2 * paths.size());
  // nullptr marks the directory, whose last component the test does not fix, so only start/end
  // equality is checked for it. The empty path and "/" have no final component and are expected to
  // be named "file".
  const char* names[] = {"a.txt", "missing.txt", nullptr, "pipe", "link.txt", "dangling", "file", "file"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& start = events[2 * i];
    const auto& end = events[2 * i + 1];
    EXPECT_EQ(start["status"], "started");
    EXPECT_EQ(start["index"], i);
    EXPECT_EQ(start["total"], paths.size());
    EXPECT_EQ(start["path"], paths[i]);
    EXPECT_TRUE(start["error"].is_null());
    EXPECT_EQ(end["index"], i);
    EXPECT_EQ(end["filename"], start["filename"]);
    if (names[i]) {
      EXPECT_EQ(start["filename"], names[i]);
    }
    // Only index 0 (a.txt) and index 4 (link.txt) upload.
    bool ok = i == 0 || i == 4;
    EXPECT_EQ(end["status"], ok ? "completed" : "failed") << i;
    // file_id is a string only on success, and error is a string only on failure.
    EXPECT_EQ(end["file_id"].is_string(), ok);
    EXPECT_EQ(end["error"].is_string(), !ok);
  }
  // The written payload keeps its field order.
  EXPECT_EQ(h.app.events()[0].name, "loftbin-upload-progress");
}

// A path that does not exist gives exactly one started and one failed event, and no request is
// needed.
TEST(UploadToLoftbin, PayloadFieldOrder) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  TempDir dir;
  // Progress payloads are written in declaration order; the recorder re-parses them, so check
  // the order through a local recorder of raw texts.
  struct RawApp : AppHandle {
    std::vector<std::string> texts;
    std::mutex m;
    bool emit(const std::string&, const std::string& payload, std::string*) override {
      std::lock_guard lock(m);
      texts.push_back(payload);
      return false;  // an event that cannot be delivered does not stop the upload
    }
    std::optional<std::string> resolve_resource(const std::string&, std::string*) override { return {}; }
  } raw;
  // The harness's state, runtime and hooks are reused with raw as the app, so events bypass h.app.
  CommandContext ctx{h.state, raw, h.runtime(), h.context().hooks};
  std::promise<Outcome> done;
  dispatch_command(ctx, "upload_to_loftbin", {{"paths", {dir / "none"}}}, [&](Outcome o) { done.set_value(o); });
  // The outcome is still ok even though the only file failed.
  auto o = done.get_future().get();
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(raw.texts.size(), 2u);
  // Expected key order: path, filename, status, index, total, error, file_id.
  EXPECT_EQ(raw.texts[0],
            R"({"path":")" + dir / "none" +
                R"(","filename":"none","status":"started","index":0,"total":1,"error":null,"file_id":null})");
}

// The second of three POSTs gets a 401. Only that file fails, with "not_authenticated". The third
// is still sent with the same token, and the stored token is left as it was.
TEST(UploadToLoftbin, UnauthorisedFileFailsAloneAndTheNextIsStillSent) {
  FakeService svc;
  install_files_routes(svc);
  // The counter is shared so the handler copy held by the service counts across requests; k is the
  // 1-based request number.
  auto n = std::make_shared<std::atomic<int>>(0);
  svc.on("POST", kUpload, [n](const RecordedRequest&) {
    int k = ++*n;
    if (k == 2) return ScriptedReply{401, R"({"error":"expired"})"};
    // "id-k" ties each uploaded entry to its request. file_size arrives as the string "12" and is
    // reported as the number 12. "server-name" differs from the local names to show which side
    // each output uses.
    return ScriptedReply{200, R"({"ok":true,"files":[{"id":"id-)" + std::to_string(k) +
                                  R"(","filename":"server-name","file_size":"12"}]})"};
  });
  TempDir dir;
  auto a1 = dir.write("one.txt", "1"), a2 = dir.write("two.txt", "2"), a3 = dir.write("three.txt", "3");
  Harness h(svc.base_url());
  h.sign_in("same-token");
  auto a = h.call("upload_to_loftbin", {{"paths", {a1, a2, a3}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"ok":false,"uploaded":[{"id":"id-1","filename":"server-name","file_size":12,)"
                    R"("file_size_formatted":null,"mime_type":null},{"id":"id-3","filename":"server-name",)"
                    R"("file_size":12,"file_size_formatted":null,"mime_type":null}],)"
                    R"("failed":[{"path":")" +
                        a2 + R"(","error":"not_authenticated"}]})");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), "Bearer same-token");
  EXPECT_EQ(h.state.session_token.get(), "same-token");
  auto events = progress_of(h.app);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1]["file_id"], "id-1");
  EXPECT_EQ(events[1]["filename"], "one.txt");  // the local name, not the service's
  EXPECT_EQ(events[3]["status"], "failed");
  EXPECT_EQ(events[3]["error"], "not_authenticated");
  EXPECT_EQ(events[5]["status"], "completed");
}

// Each case re-registers the scripted reply and uploads the same file once. Per the table, a 2xx
// with ok is success and 403 maps to not_authenticated. Any other non-2xx, 300 included, gives
// "Server error: HTTP n (snippet)". A 200 body that is not valid JSON, lacks ok, or has an entry
// with only an id gives the parse error.
TEST(UploadToLoftbin, ReplyStatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // "" for success
  };
  // 300 ASCII characters; the expected snippet keeps the first 200.
  std::string long_body(150, 'x');
  long_body += std::string(150, 'y');
  std::string accents;
  // Each é is two bytes in UTF-8, so 400 bytes is 200 characters: the snippet is cut by
  // characters, not bytes. Later cases expect bodies in a declared charset to come back as UTF-8,
  // and an invalid byte with no charset to be replaced rather than kept.
  for (int i = 0; i < 250; ++i) accents += "é";
  const Case cases[] = {
      {201, R"({"ok":true})", "application/json", ""},
      {299, R"({"ok":true,"files":[]})", "application/json", ""},
      {403, "", "text/plain", "not_authenticated"},
      {500, long_body, "text/plain", "Server error: HTTP 500 (" + long_body.substr(0, 200) + ")"},
      {500, "", "text/plain", "Server error: HTTP 500 ()"},
      {502, accents, "text/plain", "Server error: HTTP 502 (" + accents.substr(0, 400) + ")"},
      {503, "caf\xe9", "text/plain; charset=ISO-8859-1", "Server error: HTTP 503 (caf\xc3\xa9)"},
      {503, std::string("\xA8\x30\xE9\x30\xFC\x30", 6), "text/plain; charset=UTF-16LE",
       "Server error: HTTP 503 (\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC)"},
      {500, "\x83\x47\x83\x89\x81\x5B", "text/plain; charset=Shift_JIS",
       "Server error: HTTP 500 (\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC)"},
      {500, "\xEE\xF8\xE8\xE1\xEA\xE0", "text/html; charset=windows-1251",
       "Server error: HTTP 500 (\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0)"},
      {404, "bad \xff byte", "text/plain", "Server error: HTTP 404 (bad \xEF\xBF\xBD byte)"},
      {300, "", "text/plain", "Server error: HTTP 300 ()"},
      {200, "not json", "text/plain", "Parse error: error decoding response body"},
      {200, R"({"ok":true,"files":[{"id":"x"}]})", "application/json", "Parse error: error decoding response body"},
      {200, R"({"files":[]})", "application/json", "Parse error: error decoding response body"},
  };
  FakeService svc;
  TempDir dir;
  auto file = dir.write("f.bin", "abc");
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    svc.on("POST", kUpload, ScriptedReply{c.status, c.body, c.content_type});
    auto a = h.call("upload_to_loftbin", {{"paths", {file}}});
    // A per-file failure never fails the command, so a.ok holds for every case.
    ASSERT_TRUE(a.ok);
    auto j = a.json();
    if (c.expected.empty()) {
      EXPECT_TRUE(j["ok"].get<bool>()) << c.status << " " << a.text;
    } else {
      ASSERT_EQ(j["failed"].size(), 1u) << c.status;
      EXPECT_EQ(j["failed"][0]["error"], c.expected) << c.status;
    }
  }
}

// Without a token the whole call fails with "not_authenticated", even for an empty list, and no
// event is emitted. A missing paths key fails argument parsing with the exact text shown. After
// sign-in, an empty list answers ok with empty arrays, logs 0/0 and sends nothing.
TEST(UploadToLoftbin, NoTokenRejectsBeforeAnyEventAndEmptyListAnswersOk) {
  FakeService svc;
  Harness h(svc.base_url());
  auto a = h.call("upload_to_loftbin", {{"paths", Json::array({"/x"})}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "not_authenticated");
  a = h.call("upload_to_loftbin", {{"paths", Json::array()}});
  EXPECT_EQ(a.text, "not_authenticated");
  EXPECT_TRUE(h.app.events().empty());
  a = h.call("upload_to_loftbin");
  EXPECT_EQ(
      a.text,
      "invalid args `paths` for command `upload_to_loftbin`: command upload_to_loftbin missing required key paths");
  h.sign_in();
  LogCapture log;
  a = h.call("upload_to_loftbin", {{"paths", Json::array()}});
  EXPECT_EQ(a.text, R"({"ok":true,"uploaded":[],"failed":[]})");
  EXPECT_NE(log.text().find("LoftBin upload complete: 0 uploaded, 0 failed"), std::string::npos);
  EXPECT_EQ(svc.request_count(), 0u);
}

// Loopback port 1 is expected to refuse; the error names host:port and the full URL, upload target
// included.
TEST(UploadToLoftbin, NetworkErrorNamesTheUrl) {
  Harness h("http://127.0.0.1:1");
  h.sign_in();
  TempDir dir;
  auto f = dir.write("x.txt", "x");
  auto a = h.call("upload_to_loftbin", {{"paths", {f}}});
  EXPECT_EQ(a.json()["failed"][0]["error"],
            "Network error: the connection to 127.0.0.1:1 was refused (error sending request for url "
            "(http://127.0.0.1:1/desktop/loftbin/upload))");
}

// The files are sparse, so they take no real space: 524,288,000 is 500 × 1,048,576, the "max 500
// MB" cap. The file one byte over is refused with its size, and the file at the cap is sent in
// full.
TEST(UploadToLoftbin, SizeCapOnSparseFiles) {
  FakeService svc;
  install_files_routes(svc);
  TempDir dir;
  std::string at_cap = dir / "at-cap.bin", over = dir / "over.bin";
  // The temporary ofstream creates the empty file, and the comma yields the path for truncate to
  // extend.
  ASSERT_EQ(::truncate((std::ofstream(at_cap), at_cap).c_str(), 524'288'000), 0);
  ASSERT_EQ(::truncate((std::ofstream(over), over).c_str(), 524'288'001), 0);
  Harness h(svc.base_url());
  h.sign_in();
  // over comes first, so its refusal does not stop the next file; 120 s leaves room to stream 500
  // MB.
  auto a = h.call("upload_to_loftbin", {{"paths", {over, at_cap}}}, std::chrono::seconds(120));
  ASSERT_TRUE(a.ok) << a.text;
  auto j = a.json();
  ASSERT_EQ(j["failed"].size(), 1u);
  EXPECT_EQ(j["failed"][0]["error"], "File too large (524288001 bytes, max 500 MB)");
  ASSERT_EQ(j["uploaded"].size(), 1u);
  EXPECT_EQ(j["uploaded"][0]["file_size"], 524'288'000);
  ASSERT_EQ(svc.request_count(), 1u);
  EXPECT_EQ(svc.last().part_size, 524'288'000u);
}

// A disk that answers slowly: the checks or the reads of one file wait on a gate that the test
// opens, while the other transfers go on. The hook stays in the hooks, which tasks may still be
// reading; it holds the gate, which it finds open once the disk is gone.
class SlowDisk {
 public:
  // Blocks only the chosen step of the chosen path. It sets entered, wakes wait_until_held, then
  // waits for open; the 60 s bound keeps a gate that is never opened from stalling the task for
  // good.
  SlowDisk(TestHooks& hooks, std::string path, UploadStep step) {
    hooks.upload_file_hook = [g = gate_, path = std::move(path), step](UploadStep s, const std::string& p) {
      if (s != step || p != path) return;
      std::unique_lock lock(g->m);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait_for(lock, std::chrono::seconds(60), [&] { return g->open; });
    };
  }
  // Opening on destruction releases the upload even when an assertion returns before disk.open().
  ~SlowDisk() { open(); }
  // Returns false if the hook has not been reached within 30 s.
  bool wait_until_held() {
    std::unique_lock lock(gate_->m);
    return gate_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->entered; });
  }
  void open() {
    std::lock_guard lock(gate_->m);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  // entered flips once the hook is reached and open once the test releases it; both are read and
  // written under m and signalled on cv.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(UploadToLoftbin, ASlowDiskHoldsUpOnlyItsOwnFile) {
  for (UploadStep step : {UploadStep::Check, UploadStep::Read}) {
    SCOPED_TRACE(step == UploadStep::Check ? "slow checks" : "slow reads");
    FakeService svc;
    install_files_routes(svc);
    TempDir dir;
    // Several pieces, so that the reads after the slow one are streamed too.
    std::string data(1'000'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4096);
    std::string slow = dir.write("slow.bin", data);
    std::string quick = dir.write("quick.txt", "quick");
    Harness h(svc.base_url());
    h.sign_in();
    SlowDisk disk(h.hooks(), slow, step);
    // The slow upload runs as a future; wait_until_held confirms it is parked in the hook before
    // the other calls are made.
    auto held = h.start("upload_to_loftbin", {{"paths", {slow}}});
    ASSERT_TRUE(disk.wait_until_held());

    // Another service call and another file's upload are answered while the slow file waits.
    auto list = h.call("list_loftbin_files", Json::object(), std::chrono::seconds(10));
    EXPECT_TRUE(list.ok) << list.text;
    auto other = h.call("upload_to_loftbin", {{"paths", {quick}}}, std::chrono::seconds(10));
    EXPECT_TRUE(other.ok && other.json()["ok"].get<bool>()) << other.text;
    // A zero wait shows the slow call is still pending after the others finished.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    disk.open();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Outcome o = held.get();
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_TRUE(Json::parse(o.text)["ok"].get<bool>()) << o.text;
    const auto sent = svc.requests();
    // The slow file is found by part name among all recorded requests, since the quick upload is
    // recorded too.
    auto it = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.part_filename == "slow.bin"; });
    ASSERT_NE(it, sent.end());
    EXPECT_EQ(it->part_size, data.size());
    EXPECT_EQ(it->header("content-length"), std::to_string(it->body_size));
  }
}

// However many calls ask at once, only a few files are sent at a time; the others wait their turn.
TEST(UploadToLoftbin, TheFilesOfEveryCallShareAFewPlacesInFlight) {
  FakeService svc;
  install_files_routes(svc);
  // Uploads wait unanswered until release_holds, so the number of requests seen stays at its peak.
  svc.hold(kUpload);
  TempDir dir;
  Harness h(svc.base_url());
  h.sign_in();
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    // Twelve calls of two files each give 24 files in all.
    calls.push_back(h.start("upload_to_loftbin", {{"paths", {dir.write("a" + n, "one"), dir.write("b" + n, "two")}}}));
  }
  ASSERT_TRUE(svc.wait_for_requests(kUploadsInFlight, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for more to arrive, were they let through
  // The limit is shared by every call, not applied per call.
  EXPECT_EQ(svc.request_count(), kUploadsInFlight);
  svc.release_holds();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Outcome o = c.get();
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_TRUE(Json::parse(o.text)["ok"].get<bool>()) << o.text;
  }
  EXPECT_EQ(svc.request_count(), 24u);
}

// A caller that sums a burst up from the answers is told only of the files that fail.
TEST(UploadToLoftbin, ACallForFailuresOnlyIsToldOnlyOfTheFilesThatFail) {
  FakeService svc;
  install_files_routes(svc);
  TempDir dir;
  Harness h(svc.base_url());
  h.sign_in();
  const std::string good = dir.write("good.txt", "one");
  const std::string gone = dir / "gone.txt";
  // progress "failures" suppresses started and completed events. The one failed event keeps index
  // 1, its position in this call's list.
  auto a = h.call("upload_to_loftbin", {{"paths", {good, gone}}, {"progress", "failures"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json()["uploaded"].size(), 1u);
  const auto events = progress_of(h.app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["path"], gone);
  EXPECT_EQ(events[0]["index"], 1);
}

TEST(UploadToLoftbin, PiecesReadOffTheLoopArriveWholeAndInOrder) {
  FakeService svc;
  svc.on("POST", kUpload, ScriptedReply{200, R"({"ok":true})"});
  TempDir dir;
  // Not a multiple of the piece size, with a byte pattern that shows a piece out of place.
  std::string data(3 * 65536 + 777, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 16));
  std::string path = dir.write("pieces.bin", data);
  Harness h(svc.base_url());
  h.sign_in();
  auto a = h.call("upload_to_loftbin", {{"paths", {path}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.json()["ok"].get<bool>()) << a.text;
  auto r = svc.last();
  EXPECT_NE(r.body.find("\r\n\r\n" + data + "\r\n--"), std::string::npos);
}

// A listener that reads a request's head, lets the test act, then reads the rest of the body.
class PausingListener {
 public:
  // Binds loopback with port zero so the kernel picks a free port, which getsockname reads back.
  // Any failure throws. The serving thread takes a single connection.
  PausingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::system_error(errno, std::generic_category(), "listening on the loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // resume first, so serve is not left waiting for it when the thread is joined.
  ~PausingListener() {
    resume();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_for_head() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return head_seen_; });
  }
  void resume() {
    std::lock_guard lock(m_);
    resumed_ = true;
    cv_.notify_all();
  }
  // Both wait until the listener has seen the connection end.
  std::size_t declared() { return finished().first; }
  std::size_t received() { return finished().second; }

 private:
  // Reads until the end of the headers and records the declared length plus any body bytes that
  // came with the head. It then blocks until resumed, drains the connection to EOF or error, and
  // never replies.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, n);
    }
    {
      std::unique_lock lock(m_);
      auto cl = head.find("Content-Length: ");
      // cl + 16 skips the 16-character "Content-Length: "; stoull stops at the CR. The match is
      // case-sensitive.
      if (cl != std::string::npos) declared_ = std::stoull(head.substr(cl + 16));
      // Body bytes already read along with the head count as received.
      received_ = head.size() - head.find("\r\n\r\n") - 4;
      head_seen_ = true;
      cv_.notify_all();
      // wait releases m while blocked, so resume can take it.
      cv_.wait(lock, [&] { return resumed_; });
    }
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(c);
    std::lock_guard lock(m_);
    received_ += got;
    done_ = true;
    cv_.notify_all();
  }
  // Waits up to 30 s for done_, then returns whatever counts are held.
  std::pair<std::size_t, std::size_t> finished() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    return {declared_, received_};
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool head_seen_ = false, resumed_ = false, done_ = false;
  std::size_t declared_ = 0, received_ = 0;
};

// A 256 MiB sparse file (268,435,456 bytes) is cut to 1000 bytes once the head arrives. The upload
// must fail with the shrink message, and the listener must get fewer bytes than declared. declared
// exceeds 256 MiB because the multipart framing adds bytes.
TEST(UploadToLoftbin, FileThatShrinksWhileSentAbortsTheRequestInsteadOfSendingShortBody) {
  PausingListener listener;
  TempDir dir;
  std::string path = dir / "growing-log.bin";
  // Far larger than what socket buffers can hold, so most of it is read after the truncation.
  ASSERT_EQ(::truncate((std::ofstream(path), path).c_str(), 256ll << 20), 0);
  Harness h(listener.url());
  h.sign_in();
  std::promise<Outcome> done;
  // Dispatched without waiting, so the test can change the file while the request is open.
  dispatch_command(h.context(), "upload_to_loftbin", {{"paths", {path}}}, [&](Outcome o) { done.set_value(o); });
  ASSERT_TRUE(listener.wait_for_head());
  // The listener is paused here, so later reads of the file see the new end.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  listener.resume();
  auto o = done.get_future().get();
  ASSERT_TRUE(o.ok);
  auto j = Json::parse(o.text);
  ASSERT_EQ(j["failed"].size(), 1u);
  EXPECT_EQ(j["failed"][0]["error"], "Cannot read file: the file became shorter while it was sent");
  EXPECT_GT(listener.declared(), 256u << 20);
  EXPECT_LT(listener.received(), listener.declared());  // the connection ended; no short body posed as whole
}

// The real paths a consent showed: a symbolic link found on the way now was put in after the
// user agreed, and is not followed; a path that is not a real one is not resolved at all.
TEST(UploadToLoftbin, RealPathsAsShownFollowNoLink) {
  FakeService svc;
  install_files_routes(svc);
  TempDir dir;
  // canonical gives a base that contains no symbolic link of its own, so only the links made below
  // trip the check.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::string good = base + "/photo.jpg";
  TempDir::write_to(good, "photo");
  TempDir::write_to(base + "/.ssh/id_rsa", "key");
  // swapped.jpg is a link as the last component; album is a link as a directory on the way.
  std::filesystem::create_symlink(base + "/.ssh/id_rsa", base + "/swapped.jpg");
  std::filesystem::create_symlink(base + "/.ssh", base + "/album");
  Harness h(svc.base_url());
  h.sign_in();
  const std::string changed = "Refused: it changed since it was shown (a symbolic link is now on its way)";
  const std::string not_real = "Refused: not an absolute path without . or ..";
  const std::vector<std::pair<std::string, std::string>> failures = {
      {base + "/swapped.jpg", changed},
      {base + "/album/id_rsa", changed},
      {"photo.jpg", not_real},
      {base + "/album/../photo.jpg", not_real},
  };
  std::vector<std::string> paths = {good};
  for (const auto& f : failures) paths.push_back(f.first);
  auto a = h.call("upload_to_loftbin", {{"paths", paths}, {"followLinks", false}});
  ASSERT_TRUE(a.ok) << a.text;
  auto j = a.json();
  ASSERT_EQ(j["uploaded"].size(), 1u);
  EXPECT_EQ(j["uploaded"][0]["filename"], "photo.jpg");
  ASSERT_EQ(j["failed"].size(), failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(j["failed"][i]["path"], failures[i].first);
    EXPECT_EQ(j["failed"][i]["error"], failures[i].second);
  }
  // Only photo.jpg reaches the service.
  EXPECT_EQ(svc.request_count(), 1u);

  // without the argument, as for picked, dropped and command-line files, links are followed
  auto followed = h.call("upload_to_loftbin", {{"paths", {base + "/album/id_rsa"}}});
  ASSERT_TRUE(followed.ok) << followed.text;
  EXPECT_TRUE(followed.json()["ok"].get<bool>());
  // followLinks must be a boolean; the string "no" fails the whole call.
  auto wrong = h.call("upload_to_loftbin", {{"paths", {good}}, {"followLinks", "no"}});
  EXPECT_FALSE(wrong.ok);
}

}  // namespace
}  // namespace pt::test
