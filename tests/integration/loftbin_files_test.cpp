/*
 * Integration tests that drive the loftbin file commands (list, delete, share, unshare,
 * unshare-all and open) through a Harness pointed at a FakeService, as the page would. Each test
 * scripts the service's replies with on(), sends a command with call() or start(), and then checks
 * the answer text and what the service received through last() and request_count(). The
 * OpenLoftbinFile fixture swaps the real opener for a RecordingOpener and sets a fake environment,
 * so that downloads land under the test's own TempDir. Hooks have to be set before the call they
 * should affect. The SpawnFileOpener test runs real child processes instead of the fake service.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "files/file_opener.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace pt::test {
namespace {

// The answer's rendering of a reply entry whose only key is file_size with a null value: every
// field comes out, in this fixed key order, as null.
const char* kEntryNulls = R"({"id":null,"filename":null,"file_size":null,"file_size_formatted":null,"mime_type":null,)"
                          R"("created_at":null,"is_public":null,"share_url":null,"shared_at":null})";

// The query keeps a fixed order whatever order the arguments arrive in, for example q before limit
// before offset, and fileType is renamed to type. Null values, empty strings and an offset of 0
// are left out, but a limit of 0 is kept. Values are percent-encoded: a space becomes %20, and ä
// becomes its UTF-8 bytes %C3%A4.
TEST(ListLoftbinFiles, QueryKeysOrderAndOmission) {
  struct Case {
    Json args;
    std::string target;
  };
  const Case cases[] = {
      {Json::object(), "/desktop/loftbin/files"},
      {{{"q", nullptr}, {"fileType", nullptr}, {"limit", nullptr}, {"offset", nullptr}}, "/desktop/loftbin/files"},
      {{{"q", ""}, {"fileType", ""}, {"dateFrom", ""}, {"dateTo", ""}, {"offset", 0}}, "/desktop/loftbin/files"},
      {{{"q", "a b&c=d/ä"}}, "/desktop/loftbin/files?q=a%20b%26c%3Dd%2F%C3%A4"},
      {{{"limit", 0}}, "/desktop/loftbin/files?limit=0"},
      {{{"offset", 50}, {"limit", 25}, {"q", "x"}}, "/desktop/loftbin/files?q=x&limit=25&offset=50"},
      {{{"dateTo", "2025-02-01"}, {"fileType", "images"}, {"dateFrom", "2025-01-01T00:00:00+01:00"}},
       "/desktop/loftbin/files?type=images&dateFrom=2025-01-01T00%3A00%3A00%2B01%3A00&dateTo=2025-02-01"},
      {{{"limit", 4294967295u}}, "/desktop/loftbin/files?limit=4294967295"},
  };
  // install_files_routes supplies the list route that each case hits, so only the request target
  // matters here.
  FakeService svc;
  install_files_routes(svc);
  Harness h(svc.base_url());
  // Signs in with a named token so that the authorization header below can be matched exactly.
  h.sign_in("tok-l");
  for (const auto& c : cases) {
    auto a = h.call("list_loftbin_files", c.args);
    // ASSERT rather than EXPECT: when a call fails, svc.last() would show the previous case's
    // request, so the loop stops there.
    ASSERT_TRUE(a.ok) << c.args.dump() << a.text;
    EXPECT_EQ(svc.last().target, c.target) << c.args.dump();
    EXPECT_EQ(svc.last().header("authorization"), "Bearer tok-l");
    EXPECT_EQ(svc.last().header("accept"), "application/json");
  }
}

// The harness is never signed in, yet each bad argument is reported instead of not_authenticated,
// so arguments are checked first. Only a valid call reaches the sign-in check, and the service
// never sees a request.
TEST(ListLoftbinFiles, RefusesBadArgumentsBeforeAnything) {
  FakeService svc;
  Harness h(svc.base_url());
  // Rejected values: a negative limit, a fractional limit, and an offset of 4294967296, which is
  // one past the largest value accepted for limit in the test above. With both q and limit bad,
  // only q is named.
  const std::pair<Json, std::string> cases[] = {
      {{{"limit", -1}}, "invalid args `limit` for command `list_loftbin_files`: "},
      {{{"limit", 2.5}}, "invalid args `limit` for command `list_loftbin_files`: "},
      {{{"offset", 4294967296u}}, "invalid args `offset` for command `list_loftbin_files`: "},
      {{{"q", 5}, {"limit", -1}}, "invalid args `q` for command `list_loftbin_files`: "},
  };
  for (const auto& [args, prefix] : cases) {
    auto a = h.call("list_loftbin_files", args);
    EXPECT_FALSE(a.ok);
    // rfind(prefix, 0) == 0 is a starts-with check, so the parser's detail after the colon is not
    // pinned down.
    EXPECT_EQ(a.text.rfind(prefix, 0), 0u) << a.text;
  }
  EXPECT_EQ(h.call("list_loftbin_files").text, "not_authenticated");
  EXPECT_EQ(svc.request_count(), 0u);
}

// The answer is always {files, total}. Missing or null files become [], and a missing total
// becomes the number of entries: three entries give 3. A reply with ok false still succeeds, and a
// string file_size of "0007" is read as 7.
TEST(ListLoftbinFiles, ResultFromReply) {
  struct Case {
    std::string reply;
    std::string answer;
  };
  // The smallest entry the answer accepts: file_size must be present but may be null.
  const std::string e = R"({"file_size":null})";
  const Case cases[] = {
      {R"({"ok":true})", R"({"files":[],"total":0})"},
      {R"({"ok":false,"files":null,"total":7})", R"({"files":[],"total":7})"},
      {R"({"ok":true,"files":[)" + e + "," + e + "," + e + "]}",
       std::string(R"({"files":[)") + kEntryNulls + "," + kEntryNulls + "," + kEntryNulls + R"(],"total":3})"},
      {R"([true,[]])", R"({"files":[],"total":0})"},
      {R"({"ok":true,"files":[{"id":"a","file_size":"0007","is_public":true}],"total":99})",
       R"({"files":[{"id":"a","filename":null,"file_size":7,"file_size_formatted":null,"mime_type":null,)"
       R"("created_at":null,"is_public":true,"share_url":null,"shared_at":null}],"total":99})"},
  };
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  for (const auto& c : cases) {
    // Rescripts the same route for each case, so each call sees only that case's reply.
    svc.on("GET", "/desktop/loftbin/files", ScriptedReply{200, c.reply});
    auto a = h.call("list_loftbin_files");
    ASSERT_TRUE(a.ok) << c.reply << " " << a.text;
    EXPECT_EQ(a.text, c.answer);
  }
  // These fail the whole call. Examples are a missing ok, a total given as a string, an entry
  // without file_size, is_public given as a string, a duplicate ok key and an empty body. Any
  // non-2xx status, 300 included, fails as an API error before the body is read.
  const std::pair<ScriptedReply, std::string> failures[] = {
      {ScriptedReply{200, R"({"files":[]})"}, "Parse error: error decoding response body"},
      {ScriptedReply{200, R"({"ok":true,"total":"3"})"}, "Parse error: error decoding response body"},
      {ScriptedReply{200, R"({"ok":true,"files":[{"id":"a"}]})"}, "Parse error: error decoding response body"},
      {ScriptedReply{200, R"({"ok":true,"files":[{"file_size":null,"is_public":"true"}]})"},
       "Parse error: error decoding response body"},
      {ScriptedReply{200, R"({"ok":true,"ok":true})"}, "Parse error: error decoding response body"},
      {ScriptedReply{200, ""}, "Parse error: error decoding response body"},
      {ScriptedReply{404, R"({"ok":true})"}, "API error: HTTP 404"},
      {ScriptedReply{300, R"({"ok":true})"}, "API error: HTTP 300"},
  };
  for (const auto& [reply, text] : failures) {
    svc.on("GET", "/desktop/loftbin/files", reply);
    auto a = h.call("list_loftbin_files");
    EXPECT_FALSE(a.ok) << reply.body;
    EXPECT_EQ(a.text, text) << reply.body;
  }
}

// The id is percent-encoded into a single path segment: "a/b? c" becomes a%2Fb%3F%20c, so its
// slash cannot add a segment. The answer is null on any success status, whatever the body holds.
TEST(DeleteLoftbinFile, StatusOnlyAndIdInOneSegment) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  svc.on("DELETE", "/desktop/loftbin/files/a%2Fb%3F%20c", ScriptedReply{204, ""});
  auto a = h.call("delete_loftbin_file", {{"id", "a/b? c"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(svc.last().method, "DELETE");
  EXPECT_EQ(svc.last().body, "");
  svc.on("DELETE", "/desktop/loftbin/files/x", ScriptedReply{200, "not json at all"});
  EXPECT_EQ(h.call("delete_loftbin_file", {{"id", "x"}}).text, "null");
  svc.on("DELETE", "/desktop/loftbin/files/x", ScriptedReply{500, R"({"error":"boom"})"});
  EXPECT_EQ(h.call("delete_loftbin_file", {{"id", "x"}}).text, "API error: HTTP 500");
  EXPECT_EQ(h.call("delete_loftbin_file").text,
            "invalid args `id` for command `delete_loftbin_file`: command delete_loftbin_file missing required key id");
  // The dot ids must be refused before any request, so the count from here must not grow.
  std::size_t before = svc.request_count();
  for (const char* id : {".", ".."}) {
    auto r = h.call("delete_loftbin_file", {{"id", id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("Invalid identifier: \"") + id + "\"");
  }
  EXPECT_EQ(svc.request_count(), before);
}

// The entries come from install_files_routes. Share is a POST and unshare a DELETE on the same
// /share target, both with an empty body, and each answers the updated entry.
TEST(ShareLoftbinFile, ShareAndUnshareAnswerTheEntry) {
  FakeService svc;
  install_files_routes(svc);
  Harness h(svc.base_url());
  h.sign_in();
  auto a = h.call("share_loftbin_file", {{"id", "lf-101"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(svc.last().method, "POST");
  EXPECT_EQ(svc.last().target, "/desktop/loftbin/files/lf-101/share");
  EXPECT_EQ(svc.last().body, "");
  EXPECT_EQ(a.json()["is_public"], true);
  EXPECT_EQ(a.json()["share_url"], "https://loftbin.example/s/lf-101");
  a = h.call("unshare_loftbin_file", {{"id", "lf-101"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(svc.last().method, "DELETE");
  EXPECT_EQ(svc.last().target, "/desktop/loftbin/files/lf-101/share");
  EXPECT_EQ(a.text, R"({"id":"lf-101","filename":"Q3 report.pdf","file_size":482133,"file_size_formatted":"470.8 KB",)"
                    R"("mime_type":"application/pdf","created_at":"2025-01-30T09:12:44Z","is_public":false,)"
                    R"("share_url":null,"shared_at":null})");
}

// The same reply table is used for both commands, with only the method routed changing. A null or
// missing file is "No file in response", while a file lacking file_size is a parse error. A 403
// fails even though its body looks valid.
TEST(ShareLoftbinFile, ReplyFailures) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  const std::pair<ScriptedReply, std::string> cases[] = {
      {ScriptedReply{200, R"({"ok":true,"file":null})"}, "No file in response"},
      {ScriptedReply{200, R"({"ok":true})"}, "No file in response"},
      {ScriptedReply{200, R"([true])"}, "Parse error: error decoding response body"},
      {ScriptedReply{200, R"({"ok":true,"file":{"id":"x"}})"}, "Parse error: error decoding response body"},
      {ScriptedReply{403, R"({"ok":true,"file":{"file_size":1}})"}, "API error: HTTP 403"},
  };
  for (const char* command : {"share_loftbin_file", "unshare_loftbin_file"}) {
    for (const auto& [reply, text] : cases) {
      svc.on(std::string(command) == "share_loftbin_file" ? "POST" : "DELETE", "/desktop/loftbin/files/x/share", reply);
      auto a = h.call(command, {{"id", "x"}});
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, text) << command << " " << reply.body;
    }
  }
  // Clearing the token after sign-in also yields not_authenticated, without a request being sent.
  h.state.session_token.set(std::nullopt);
  EXPECT_EQ(h.call("share_loftbin_file", {{"id", "x"}}).text, "not_authenticated");
}

// The answer is the disabled count. A missing count or an array reply gives 0, while a null,
// string or fractional count is a parse error. Only the text is compared, so answers and errors
// share one table.
TEST(UnshareAllLoftbinFiles, AnswersTheCount) {
  FakeService svc;
  Harness h(svc.base_url());
  h.sign_in();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"disabled":4})", "4"},
      {R"({"ok":true})", "0"},
      {R"([true])", "0"},
      {R"({"ok":true,"disabled":null})", "Parse error: error decoding response body"},
      {R"({"ok":true,"disabled":"4"})", "Parse error: error decoding response body"},
      {R"({"ok":true,"disabled":4.5})", "Parse error: error decoding response body"},
  };
  for (const auto& [body, text] : cases) {
    svc.on("POST", "/desktop/loftbin/share/disable-all", ScriptedReply{200, body});
    auto a = h.call("unshare_all_loftbin_files");
    EXPECT_EQ(a.text, text) << body;
  }
  // The last request from the loop above carried no body.
  EXPECT_EQ(svc.last().body, "");
  svc.on("POST", "/desktop/loftbin/share/disable-all", ScriptedReply{500, "{}"});
  EXPECT_EQ(h.call("unshare_all_loftbin_files").text, "API error: HTTP 500");
}

// Port 1 on loopback refuses the connection, so the error names the host, the port and the full
// URL. open_loftbin_file fails the same way on its /download URL.
TEST(LoftbinFileCommands, NetworkErrorAndEmptyBaseUrl) {
  Harness h("http://127.0.0.1:1");
  h.sign_in();
  EXPECT_EQ(h.call("list_loftbin_files").text,
            "Network error: the connection to 127.0.0.1:1 was refused (error sending request for url "
            "(http://127.0.0.1:1/desktop/loftbin/files))");
  EXPECT_EQ(h.call("open_loftbin_file", {{"id", "a"}, {"filename", "b"}}).text,
            "Network error: the connection to 127.0.0.1:1 was refused (error sending request for url "
            "(http://127.0.0.1:1/desktop/loftbin/files/a/download))");
  // An empty base URL fails while the request is being built, before any connection is tried.
  Harness empty("");
  empty.sign_in();
  EXPECT_EQ(empty.call("unshare_all_loftbin_files").text, "Network error: builder error");
}

// Records what would have been opened.
class RecordingOpener : public FileOpener {
 public:
  // Records every path, even when failing. A non-empty fail_with makes the call fail with exactly
  // that text.
  bool open(const std::string& path, std::string& error) override {
    // Serialises open calls that may arrive from more than one thread.
    std::lock_guard lock(m);
    opened.push_back(path);
    if (!fail_with.empty()) {
      error = fail_with;
      return false;
    }
    return true;
  }
  std::mutex m;
  std::vector<std::string> opened;
  std::string fail_with;
};

// Each test gets a fresh service, opener and temporary folder. plum() is derived from temp, so
// paths are never shared between tests.
class OpenLoftbinFile : public ::testing::Test {
 protected:
  // The order matters: the harness needs the service's URL, and the opener and environment hooks
  // must be in place before sign_in and the first command.
  void SetUp() override {
    install_files_routes(svc);
    opener = std::make_shared<RecordingOpener>();
    h.emplace(svc.base_url());
    h->hooks().file_opener = opener;
    // The harness's environment, with its temporary folder under this test's own.
    h->hooks().environment = fake_environment({{"DESKTOP_PT_BASE_URL", svc.base_url()}}, temp.path());
    h->sign_in();
  }
  // Ends the harness explicitly, while the service and the temporary folder still exist.
  void TearDown() override { h.reset(); }
  // The download folder when there is no private runtime folder: one named for this user.
  std::string plum() const { return temp / ("plumtrax-" + std::to_string(::geteuid())); }

  FakeService svc;
  TempDir temp;
  std::shared_ptr<RecordingOpener> opener;
  // Optional so that SetUp builds it from the service URL and TearDown can end it at a chosen
  // point.
  std::optional<Harness> h;
};

// A download goes to plum()/id/filename, with the reply body written as is even when the content
// type is text/html. The request carries the token from sign_in() and asks for JSON.
TEST_F(OpenLoftbinFile, DownloadsIntoPrivateFolderAndOpensIt) {
  svc.on("GET", "/desktop/loftbin/files/abc-123/download", ScriptedReply{200, "first", "text/html"});
  auto a = h->call("open_loftbin_file", {{"id", "abc-123"}, {"filename", "notes.txt"}});
  ASSERT_TRUE(a.ok) << a.text;
  std::string expected = plum() + "/abc-123/notes.txt";
  EXPECT_EQ(a.json(), expected);
  EXPECT_EQ(TempDir::read(expected), "first");
  auto r = svc.last();
  EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(r.header("accept"), "application/json");
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], expected);
  // Folders are closed to other users (0700) and the file is readable by its owner alone (0600).
  struct stat st {};
  ASSERT_EQ(::stat(plum().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((plum() + "/abc-123").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second download replaces the file; nothing else is left in the folder.
  svc.on("GET", "/desktop/loftbin/files/abc-123/download", ScriptedReply{200, "second"});
  ASSERT_TRUE(h->call("open_loftbin_file", {{"id", "abc-123"}, {"filename", "notes.txt"}}).ok);
  EXPECT_EQ(TempDir::read(expected), "second");
  std::size_t n = 0;
  // A count of exactly 1 shows that the replacement left no side files behind.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(plum() + "/abc-123")) ++n;
  EXPECT_EQ(n, 1u);
}

// A download is written off the loop: a disk that stalls holds up that download alone, and
// what arrived meanwhile is written whole, in order, once the disk goes on.
TEST_F(OpenLoftbinFile, ASlowDiskHoldsUpOnlyTheDownloadWritingToIt) {
  // A 3 MiB body whose bytes vary with position, so a lost, repeated or reordered chunk shows up
  // in the final comparison.
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 5000);
  svc.on("GET", "/desktop/loftbin/files/big/download", ScriptedReply{200, body, "application/octet-stream"});
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Blocks every write until the test releases it, and signals through entered that a write has
  // begun.
  h->hooks().download_write_hook = [entered, released] {
    *entered = true;
    while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // start() returns a future, so the download runs while the test goes on.
  auto download = h->start("open_loftbin_file", {{"id", "big"}, {"filename", "video.bin"}});
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !*entered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a condition, not deciding by time
  ASSERT_TRUE(*entered);
  // The list call must succeed while the write is blocked, which shows that the command loop is
  // not held up by the disk.
  auto list = h->call("list_loftbin_files", Json::object(), std::chrono::seconds(10));
  // Checked before release: the download must not have finished yet.
  const bool still_writing = download.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  *released = true;
  EXPECT_TRUE(list.ok) << list.text;
  EXPECT_TRUE(still_writing);
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Outcome o = download.get();
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_TRUE(TempDir::read(plum() + "/big/video.bin") == body);
}

// A disk so slow that nothing moves for the whole stall window: the download is given up, but
// its answer waits for the write still under way, and leaves nothing behind.
TEST_F(OpenLoftbinFile, ADownloadGivenUpUnderASlowWriteAnswersOnceTheWriteIsOver) {
  // With the divisor set, the expected error below names a one-second stall window, which the
  // blocked write is sure to exceed.
  h->hooks().environment = fake_environment(
      {{"DESKTOP_PT_BASE_URL", svc.base_url()}, {"PLUMTRAX_TEST_TRANSFER_DIVISOR", "30"}}, temp.path());
  svc.on("GET", "/desktop/loftbin/files/slow/download",
         ScriptedReply{200, std::string(4 << 20, 's'), "application/octet-stream"});
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  h->hooks().download_write_hook = [entered, released] {
    *entered = true;
    while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Captures the log so that the test can see when the transfer's limits have stopped the
  // download.
  LogCapture log;
  auto download = h->start("open_loftbin_file", {{"id", "slow"}, {"filename", "slow.bin"}});
  // Polling conditions, not deciding by time: the write hangs, then the stall is seen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.text().find("stopped by the transfer's limits") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(*entered);
  ASSERT_NE(log.text().find("stopped by the transfer's limits"), std::string::npos) << log.text();
  // Waits two seconds while the write is still blocked; the answer must not come in that time.
  const bool answered_while_writing = download.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  *released = true;
  EXPECT_FALSE(answered_while_writing);
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The stall error is reported only once the write is over, and the folders made for the download
  // are gone, as nothing was opened.
  EXPECT_EQ(download.get().text, "Read error: the transfer stalled: under 1 KiB/s for 1 s");
  EXPECT_FALSE(std::filesystem::exists(plum()));
  EXPECT_TRUE(opener->opened.empty());
}

// Sanitising maps a slash, a space and parentheses to '_'. A dot is mapped in the id
// ("3f2a-7b.final" becomes "3f2a-7b_final"), while in the filename dots are kept. Each character
// that is dropped becomes a single '_': the emoji gives one, not four. An empty id writes straight
// into plum().
TEST_F(OpenLoftbinFile, SanitisedNamesStayInsideTheFolder) {
  struct Case {
    std::string id, filename, relative;
  };
  const Case cases[] = {
      {"abc", "../../.ssh/config", "abc/.._.._.ssh_config"},
      {"abc", "/etc/hosts", "abc/_etc_hosts"},
      {"3f2a-7b.final", "Q3 report (final).pdf", "3f2a-7b_final/Q3_report__final_.pdf"},
      {"a/..", "報告書 ½².pdf", "a___/報告書_½².pdf"},
      {"", "top.txt", "top.txt"},
      {"x", "©😀.txt", "x/__.txt"},
  };
  for (const auto& c : cases) {
    auto a = h->call("open_loftbin_file", {{"id", c.id}, {"filename", c.filename}});
    ASSERT_TRUE(a.ok) << c.filename << " " << a.text;
    EXPECT_EQ(a.json(), plum() + "/" + c.relative);
    EXPECT_TRUE(std::filesystem::is_regular_file(plum() + "/" + c.relative)) << c.relative;
  }
  // Names that would be the folder or its parent are a write error, and nothing is written.
  for (const char* name : {"", ".", ".."}) {
    auto a = h->call("open_loftbin_file", {{"id", "d"}, {"filename", name}});
    // These are refused when the file is written, and the "d" folder made for them is removed
    // again.
    EXPECT_EQ(a.text, "Write error: Is a directory (os error 21)") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(plum() + "/d"));  // nor the folder made for them
  // Only the successful cases reached the opener.
  EXPECT_EQ(opener->opened.size(), std::size(cases));
}

// Names are cut to fit 255 bytes by whole UTF-8 characters, keeping the extension. For example, 86
// three-byte characters plus ".pdf" is 262 bytes; 84 characters would make 256, so 83 are kept,
// for 253 bytes. For 70 four-byte characters plus ".docx", 62 are kept (253 bytes), since 63 would
// make 257. A 300-byte "extension" is not kept apart, so "x." plus 253 b's fills exactly 255.
TEST_F(OpenLoftbinFile, NamesTooLongForTheFileSystemAreShortenedToWholeCharactersWithTheirExtension) {
  // Repeats s n times to build long names.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string filename, saved_as;
  };
  const Case cases[] = {
      {times("報", 86) + ".pdf", times("報", 83) + ".pdf"},                                // 3-byte characters
      {times("\xF0\xA0\x80\x80", 70) + ".docx", times("\xF0\xA0\x80\x80", 62) + ".docx"},  // 4-byte ones
      {times("a", 300) + ".txt", times("a", 251) + ".txt"},
      {"x." + times("b", 300), "x." + times("b", 253)},      // no extension worth keeping
      {times("c", 251) + ".txt", times("c", 251) + ".txt"},  // 255 bytes: as it is
  };
  svc.on("GET", "/desktop/loftbin/files/long/download", ScriptedReply{200, "long name"});
  for (const auto& c : cases) {
    auto a = h->call("open_loftbin_file", {{"id", "long"}, {"filename", c.filename}});
    ASSERT_TRUE(a.ok) << a.text;
    // Guards the table itself: every expected name must fit the 255-byte limit.
    ASSERT_LE(c.saved_as.size(), 255u);
    EXPECT_EQ(a.json(), plum() + "/long/" + c.saved_as);
    EXPECT_EQ(TempDir::read(plum() + "/long/" + c.saved_as), "long name");
    ASSERT_FALSE(opener->opened.empty());
    EXPECT_EQ(opener->opened.back(), plum() + "/long/" + c.saved_as);
  }
}

// A 404 fails before anything is written. A body cut off midway fails as a read error, and the
// partial file and the folders made for it are removed.
TEST_F(OpenLoftbinFile, FailuresWriteNothing) {
  svc.on("GET", "/desktop/loftbin/files/gone/download", ScriptedReply{404, "nope"});
  EXPECT_EQ(h->call("open_loftbin_file", {{"id", "gone"}, {"filename", "a"}}).text, "Download failed: HTTP 404");
  EXPECT_FALSE(std::filesystem::exists(plum()));
  // cut_body makes the service drop the connection partway through the 200000-byte body.
  ScriptedReply cut{200, std::string(200000, 'z')};
  cut.cut_body = true;
  svc.on("GET", "/desktop/loftbin/files/cut/download", cut);
  EXPECT_EQ(h->call("open_loftbin_file", {{"id", "cut"}, {"filename", "a"}}).text,
            "Read error: the connection to 127.0.0.1:" + std::to_string(svc.port()) + " broke off");
  // Neither the partial file nor the folders made for it stay.
  EXPECT_FALSE(std::filesystem::exists(plum()));
  EXPECT_TRUE(opener->opened.empty());
  // A folder that was there before stays, with what it held.
  svc.on("GET", "/desktop/loftbin/files/kept/download", ScriptedReply{200, "kept"});
  // Makes the "kept" folder exist before the cut download, so the test can check that existing
  // folders survive.
  ASSERT_TRUE(h->call("open_loftbin_file", {{"id", "kept"}, {"filename", "a"}}).ok);
  svc.on("GET", "/desktop/loftbin/files/kept/download", cut);
  EXPECT_EQ(h->call("open_loftbin_file", {{"id", "kept"}, {"filename", "b"}}).text,
            "Read error: the connection to 127.0.0.1:" + std::to_string(svc.port()) + " broke off");
  EXPECT_EQ(TempDir::read(plum() + "/kept/a"), "kept");
  EXPECT_FALSE(std::filesystem::exists(plum() + "/kept/b"));
  // A missing filename is an argument error even when signed in.
  EXPECT_EQ(h->call("open_loftbin_file", {{"id", "x"}}).text,
            "invalid args `filename` for command `open_loftbin_file`: command open_loftbin_file missing required key "
            "filename");
  h->state.session_token.set(std::nullopt);
  EXPECT_EQ(h->call("open_loftbin_file", {{"id", "x"}, {"filename", "y"}}).text, "not_authenticated");
}

// An empty body still gives an empty regular file. When the opener fails, its text is prefixed
// with "Failed to open file: " and the downloaded file stays.
TEST_F(OpenLoftbinFile, EmptyBodyWritesAnEmptyFileAndOpenFailureKeepsIt) {
  svc.on("GET", "/desktop/loftbin/files/e/download", ScriptedReply{200, ""});
  opener->fail_with = "No such file or directory (os error 2)";
  auto a = h->call("open_loftbin_file", {{"id", "e"}, {"filename", "empty.txt"}});
  EXPECT_EQ(a.text, "Failed to open file: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_regular_file(plum() + "/e/empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(plum() + "/e/empty.txt"), 0u);
}

// With XDG_RUNTIME_DIR set to a folder closed to others (0700), downloads go to its "plumtrax"
// subfolder. When the runtime folder is open to others (0755), they fall back to plum(). lstat
// checks the chosen folder itself, not a link's target.
TEST_F(OpenLoftbinFile, GoesToAPrivateRuntimeFolderWhenThereIsOne) {
  TempDir run;
  struct Case {
    const char* what;
    mode_t mode;
    std::string folder;
  };
  const Case cases[] = {
      {"a private runtime folder", 0700, run / "plumtrax"},
      {"a runtime folder others may enter", 0755, plum()},
  };
  for (const auto& c : cases) {
    ::chmod(run.path().c_str(), c.mode);
    h->hooks().environment =
        fake_environment({{"DESKTOP_PT_BASE_URL", svc.base_url()}, {"XDG_RUNTIME_DIR", run.path()}}, temp.path());
    auto a = h->call("open_loftbin_file", {{"id", "abc"}, {"filename", "n.txt"}});
    ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
    EXPECT_EQ(a.json(), c.folder + "/abc/n.txt") << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
  }
}

// Each case plants something at the name plum() would use in a fresh shared folder. Both downloads
// must then go to one new folder whose name starts with that name followed by "-", which is owned
// by this user and closed to others.
TEST_F(OpenLoftbinFile, ANameSomeoneElseTookGivesAFreshFolderOfOurOwn) {
  // Planted in the shared temporary folder under this user's name: a link to a folder the
  // planter can read, a file, or (as root can show) a folder of another user.
  TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a link", [&](const std::string& p) { return ::symlink(elsewhere.path().c_str(), p.c_str()) == 0; }},
      {"a file", [](const std::string& p) { return (TempDir::write_to(p, "x"), std::filesystem::is_regular_file(p)); }},
      {"another user's folder",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0 && ::chown(p.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    TempDir shared;
    h->hooks().environment = fake_environment({{"DESKTOP_PT_BASE_URL", svc.base_url()}}, shared.path());
    const std::string taken = shared / ("plumtrax-" + std::to_string(::geteuid()));
    // The case is skipped, not failed, when it cannot be set up here.
    if (!c.plant(taken)) {
      std::cout << "skipped " << c.what << ": it cannot be made here (needs root)\n";
      continue;
    }
    std::vector<std::string> paths;
    for (const char* id : {"abc", "def"}) {
      auto a = h->call("open_loftbin_file", {{"id", id}, {"filename", "n.txt"}});
      ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
      paths.push_back(a.json().get<std::string>());
    }
    // Both downloads went to one folder beside the taken name, this user's and closed to others.
    const std::string fresh = std::filesystem::path(paths[0]).parent_path().parent_path();
    EXPECT_EQ(fresh.rfind(taken + "-", 0), 0u) << c.what << ": " << fresh;
    EXPECT_EQ(paths[1], fresh + "/def/n.txt") << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    // The stored file from install_files_routes, and nothing written through the planted link.
    EXPECT_EQ(TempDir::read(paths[0]), "%PDF-1.4\n% a small stored file\n") << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << c.what;
  }
}

// A link at the id's place inside our own folder is refused outright, with nothing written through
// it and nothing opened.
TEST_F(OpenLoftbinFile, RefusesALinkInsideItsOwnFolder) {
  TempDir elsewhere;
  std::filesystem::create_directory(plum());
  std::filesystem::create_symlink(elsewhere.path(), plum() + "/abc");
  auto a = h->call("open_loftbin_file", {{"id", "abc"}, {"filename", "n.txt"}});
  EXPECT_EQ(a.text, "Temp dir error: " + plum() + "/abc is not a folder of the current user");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(opener->opened.empty());
}

// A missing program fails at once with the OS error text. Otherwise open() returns before the
// child runs to the end, so the test polls for up to 30 s for its effect.
TEST(SpawnFileOpener, StartsWithoutAShellAndReportsAMissingProgram) {
  Runtime runtime(1);
  SpawnFileOpener missing("pt-no-such-opener", runtime);
  std::string error;
  EXPECT_FALSE(missing.open("/tmp/x", error));
  EXPECT_EQ(error, "No such file or directory (os error 2)");
  TempDir dir;
  // Shell metacharacters in the path: the touch below creates a file with this exact name, so the
  // path reached the program as one argument and no shell saw it.
  std::string marker = dir / "touched; rm -rf nothing";
  SpawnFileOpener touch("touch", runtime);
  ASSERT_TRUE(touch.open(marker, error)) << error;
  // The argument arrives as one word, metacharacters and all.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));

  // A path that would read as an option is passed so that it cannot.
  std::string script = dir.write("show-arg",
                                 "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/arg.tmp\"\n"
                                 "mv \"$(dirname \"$0\")/arg.tmp\" \"$(dirname \"$0\")/arg\"\n");
  ::chmod(script.c_str(), 0755);
  SpawnFileOpener show(script, runtime);
  ASSERT_TRUE(show.open("-rf", error)) << error;
  std::string seen = dir / "arg";
  for (int i = 0; i < 3000 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script saw "./-rf", so a path starting with '-' is passed relative to "." and cannot be
  // read as an option. The script writes to a temporary name and then moves it, so the polled file
  // appears whole.
  EXPECT_EQ(TempDir::read(seen), "./-rf");
}

}  // namespace
}  // namespace pt::test
