// Commands on a real network: through tinyproxy to nginx with TLS in front of the fake service,
// trusting only the tests' CA; what each failure says; redirects; file transfers that are slow,
// stalled or unanswered.
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "real_servers.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "test_certs.hpp"

namespace pt::test {
namespace {

using namespace std::chrono_literals;

// The body every scripted success answers with; a command that only reports success turns it into
// the answer "null".
const char* kOk = R"({"ok":true})";

// Echoes back the recorded part's file name and size in the upload reply, so a test can read from
// the command's answer what arrived; a 23-byte "through.txt" comes back as filename "through.txt"
// and file_size 23.
std::string upload_reply(const RecordedRequest& r) {
  return R"({"ok":true,"files":[{"id":"lf-9","filename":")" + r.part_filename + R"(","file_size":)" +
         std::to_string(r.part_size) +
         R"(,"file_size_formatted":null,"mime_type":"text/plain","created_at":"2025-01-31T08:00:00Z",)"
         R"("is_public":false,"share_url":null,"shared_at":null}]})";
}

// Counts recorded requests whose method and path both match exactly; each match adds the bool as
// 1.
std::size_t count_of(const FakeService& svc, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : svc.requests()) n += r.method == method && r.path == path;
  return n;
}

// Counts occurrences of " WARN " with its spaces, resuming one character past each hit, so a line
// that names the level once counts once.
std::size_t warn_lines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find(" WARN "); at != std::string::npos; at = log.find(" WARN ", at + 1)) ++n;
  return n;
}

// nginx with the tests' certificates in front of `svc`, tinyproxy, and a harness that reaches
// the service through both.
class RealNetwork : public ::testing::Test {
 protected:
  // The certificates are written before the TLS front starts so it can load them; GTEST_SKIP in
  // SetUp skips the test body when either server could not start.
  void SetUp() override {
    write_test_certs(certs.path());
    front = NginxFront::start(dir.path(), certs.path(), svc.port());
    proxy = Tinyproxy::start(proxy_dir.path());
    if (!front || !proxy) GTEST_SKIP() << "nginx or tinyproxy is not installed (scripts/install-deps.sh test)";
    // Prefix handlers catch every POST and DELETE path and read `status` as each request arrives,
    // so a test changes the answer between calls by assigning the field.
    svc.on_prefix("POST", "/", [this](const RecordedRequest&) { return ScriptedReply{status, kOk}; });
    svc.on_prefix("DELETE", "/", [this](const RecordedRequest&) { return ScriptedReply{status, kOk}; });
    // The upload route always answers 200 with the echoed file, whatever `status` holds.
    svc.on("POST", "/desktop/loftbin/upload", [](const RecordedRequest& r) {
      return ScriptedReply{200, upload_reply(r)};
    });
  }

  // A signed-in harness whose requests go to `base` through `proxy_url` ("" for none).
  std::unique_ptr<Harness> harness(const std::string& base, const std::string& proxy_url,
                                   std::vector<std::pair<std::string, std::string>> more = {}) {
    // Every harness trusts the tests' CA; the proxy variables are set for both schemes so https
    // and plain http bases both go through the proxy, and an empty `proxy_url` leaves them unset.
    more.emplace_back("PLUMTRAX_TEST_CA_FILE", certs / "ca.pem");
    if (!proxy_url.empty()) {
      more.emplace_back("https_proxy", proxy_url);
      more.emplace_back("http_proxy", proxy_url);
    }
    auto h = std::make_unique<Harness>(base, more);
    // The failure test checks that this token never reaches the log.
    h->sign_in("tok-secret-1");
    return h;
  }

  // Members are destroyed in reverse order, so the proxy and the TLS front stop before their
  // directories are removed and before the service they sit in front of.
  FakeService svc;
  TempDir certs, dir, proxy_dir;
  std::unique_ptr<NginxFront> front;
  std::unique_ptr<Tinyproxy> proxy;
  int status = 200;
};

// Each command is called twice, once answered 200 and once 500, through both the proxy and the TLS
// front.
TEST_F(RealNetwork, ThroughAProxyEveryCommandReachesTheServiceAndSaysWhatItAnswered) {
  struct Case {
    const char* command;
    Json args;
    const char* method;
    std::string path;
    std::string on_500;  // the answer to a 500
  };
  const std::vector<Case> cases = {
      {"delete_loftbin_file", {{"id", "lf-1"}}, "DELETE", "/desktop/loftbin/files/lf-1", "API error: HTTP 500"},
      {"reboot_agent_instance",
       {{"agentId", "a1"}},
       "POST",
       "/app/team/agents/a1/instance/reboot",
       "Failed to reboot instance"},
      {"repair_agent", {{"agentId", "a1"}}, "POST", "/app/team/agents/a1/repair", "Failed to repair agent"},
      {"reset_agent", {{"agentId", "a1"}}, "POST", "/app/team/agents/a1/reset", "Failed to reset agent"},
      {"create_agent_note",
       {{"agentId", "a1"}, {"text", "keep this"}},
       "POST",
       "/app/team/agents/a1/notes",
       "Failed to create note"},
      {"delete_agent_note",
       {{"agentId", "a1"}, {"noteId", "n1"}},
       "DELETE",
       "/app/team/agents/a1/notes/n1",
       "Failed to delete note"},
      {"disconnect_composio_app",
       {{"connectedAccountId", "ca1"}},
       "POST",
       "/app/composio/disconnect",
       "Failed to disconnect app"},
      {"track_analytics", {{"eventName", "opened"}}, "POST", "/app/analytics/track", ""},
  };
  // One harness serves every case; only the service's `status` changes between rounds.
  auto h = harness(front->url(), proxy->url());
  // Assigning `status` before the inner loop makes the prefix handlers answer every case of the
  // round with it.
  for (int answer : {200, 500}) {
    status = answer;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " answered " + std::to_string(answer));
      // Cleared before each call so that `count_of` and `last()` see only this call's requests.
      svc.clear();
      auto a = h->call(c.command, c.args);
      // Waits for the request to arrive; the call's text is printed when none comes, to show why.
      ASSERT_TRUE(svc.wait_for_requests(1, 5s)) << a.text;
      EXPECT_EQ(count_of(svc, c.method, c.path), 1u);
      // Only note creation carries a body here: its "text" argument is sent as "content".
      if (std::string(c.command) == "create_agent_note") {
        EXPECT_EQ(svc.last().body, R"({"content":"keep this"})");
      }
      // A case with an empty `on_500` ignores the service's status and still answers "null" after
      // a 500.
      if (answer == 200 || c.on_500.empty()) {
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
      } else {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.on_500);
      }
    }
  }

  TempDir files;
  // The upload route answers 200 in either round; it checks that a multipart body also passes
  // through the proxy.
  auto a = h->call("upload_to_loftbin", {{"paths", {files.write("through.txt", "sent through the proxy\n")}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json()["uploaded"][0]["filename"], "through.txt") << a.text;
  // 23 is the length of "sent through the proxy\n": 22 characters and the newline.
  EXPECT_EQ(svc.last().part_size, 23u);
}

// One proxy demands credentials, the other lets a tunnel through only to port 443, so a tunnel to
// the front's port is refused with 403.
TEST_F(RealNetwork, AProxysRefusalIsSaidAsTheProxys) {
  TempDir auth_dir, port_dir;
  auto asks = Tinyproxy::start(auth_dir.path(), {.user = "pt", .password = "pw"});
  auto ports = Tinyproxy::start(port_dir.path(), {.connect_ports = {443}});
  // The proxy as the messages name it, by address and port.
  const std::string asks_at = "the proxy 127.0.0.1:" + std::to_string(asks->port());
  const Json start = {{"codeChallenge", "c"}, {"stateValue", "s"}, {"platform", "macos"}, {"deviceName", "Desktop"}};
  struct Case {
    std::string base, proxy_url, command;
    Json args;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {front->url(), asks->url(), "list_team_agents", Json::object(),
       asks_at + " needs a user name and password (HTTP 407)"},
      {front->url(), asks->url(), "desktop_auth_start", start, asks_at + " needs a user name and password (HTTP 407)"},
      // plain http: the proxy's 407 comes as the reply itself
      {svc.base_url(), asks->url(), "desktop_auth_start", start,
       asks_at + " needs a user name and password (HTTP 407)"},
      {front->url(), ports->url(), "list_team_agents", Json::object(),
       "the proxy 127.0.0.1:" + std::to_string(ports->port()) +
           " refused the connection to localhost:" + std::to_string(front->port("good")) + " (HTTP 403)"},
      {front->url(), "http://127.0.0.1:1", "list_team_agents", Json::object(),
       "the connection to the proxy 127.0.0.1:1 was refused"},
  };
  // A harness per case, since the proxy settings are passed in when the harness is built.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " through " + c.proxy_url + " to " + c.base);
    auto h = harness(c.base, c.proxy_url);
    auto a = h->call(c.command, c.args);
    // `rfind(prefix, 0) == 0` checks only that the text starts with the cause and the request
    // description; the URL after it is not compared.
    EXPECT_EQ(a.text.rfind("Network error: " + c.cause + " (error sending request for url (", 0), 0u) << a.text;
  }
  // The proxies refuse every case before anything is forwarded, so the service sees no request at
  // all.
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(RealNetwork, EachFailureNamesItsCauseAndLogsLibcurlsErrorOnce) {
  const std::string local = "localhost:";
  // Builds "localhost:<port>" for the front's listener serving the named certificate, in the form
  // the messages use.
  auto on = [&](const char* cert) { return local + std::to_string(front->port(cert)); };
  // The "/slow" route holds its headers for 5 s, well past the 1.5 s limit the slow cases set.
  svc.on("GET", "/slow/desktop/agents", ScriptedReply{.status = 200, .body = kOk, .stall_before_head = 5s});
  struct Case {
    std::string base, proxy_url, cause;
  };
  const std::vector<Case> cases = {
      {front->url("self-signed"), "", "the certificate of " + on("self-signed") + " is not trusted: it is self-signed"},
      {front->url("unknown-ca"), "",
       "the certificate of " + on("unknown-ca") + " is not trusted: its issuer is not a trusted authority"},
      {front->url("expired"), "", "the certificate of " + on("expired") + " has expired"},
      {front->url("other-name"), "", "the certificate of " + on("other-name") + " is for another name"},
      {front->url("self-signed"), proxy->url(),
       "the certificate of " + on("self-signed") + " is not trusted: it is self-signed"},
      {"https://127.0.0.1:1", "", "the connection to 127.0.0.1:1 was refused"},
      {front->url() + "/slow", "", "timed out: " + on("good") + " did not answer within 1.5 s"},
      {front->url() + "/slow", proxy->url(), "timed out: " + on("good") + " did not answer within 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " through " + c.proxy_url);
    auto h = harness(c.base, c.proxy_url);
    // only the slow route waits that long; the others answer at once, however busy the machine
    if (c.base.ends_with("/slow")) h->hooks().timeout_override_ms = 1500;
    // A capture per case keeps the warning count to this one call.
    LogCapture log;
    auto a = h->call("list_team_agents");
    // The whole text is compared, the request URL included.
    EXPECT_EQ(a.text, "Network error: " + c.cause + " (error sending request for url (" + c.base + "/desktop/agents))");
    const std::string logged = log.text();
    // Each failed call logs exactly one warning.
    EXPECT_EQ(warn_lines(logged), 1u) << logged;
    // The log line names method, URL and cause, and adds libcurl's own error text, which the
    // answer leaves out.
    EXPECT_NE(logged.find("GET " + c.base + "/desktop/agents failed: " + c.cause + " (libcurl: "), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("tok-secret-1"), std::string::npos);
  }

  // A name that does not resolve, and the log never holds a request's query.
  auto h = harness("https://nosuch-host.invalid", "");
  LogCapture log;
  // The slug is an argument of the request; the checks after the call find the path in the log but
  // not the slug.
  auto a = h->call("get_composio_toolkit_details", {{"toolkitSlug", "private slug"}});
  EXPECT_NE(a.text.find("the host nosuch-host.invalid"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("resolve"), std::string::npos) << a.text;
  EXPECT_EQ(log.text().find("private"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("/app/composio/toolkit-details failed"), std::string::npos) << log.text();
}

TEST_F(RealNetwork, RedirectsNeverDowngradeNorDropARequestsContent) {
  // A plain http service, the target of a redirect that would leave TLS.
  FakeService plain;
  plain.on_prefix("POST", "/", [](const RecordedRequest&) { return ScriptedReply{200, kOk}; });
  plain.on_prefix("GET", "/", [](const RecordedRequest&) { return ScriptedReply{200, kOk}; });
  // Registers a POST handler at `from` that answers `code` with a Location of `to`.
  auto redirect = [&](const std::string& from, int code, const std::string& to) {
    svc.on("POST", from,
           [code, to](const RecordedRequest&) { return ScriptedReply{.status = code, .redirect_to = to}; });
  };
  const Json note = {{"agentId", "a1"}, {"text", "secret note"}};
  const std::string notes = "/app/team/agents/a1/notes";
  auto h = harness(front->url(), "");

  // An https request redirected to plain http is refused before anything reaches `plain`.
  redirect(notes, 307, plain.base_url() + notes);
  auto a = h->call("create_agent_note", note);
  EXPECT_EQ(a.text, "Network error: the service redirected to plain http, which is refused: " + plain.base_url() +
                        notes + " (HTTP 307) (error following redirect for url (" + front->url() + notes + "))");
  EXPECT_EQ(plain.request_count(), 0u);

  // Re-sent as it was where a redirect allows it, refused where it would become a GET.
  svc.on("POST", "/moved" + notes, [](const RecordedRequest&) { return ScriptedReply{200, kOk}; });
  // 307 and 308 keep a POST's method and body; 301, 302 and 303 are the codes under which a client
  // may re-send it as a GET.
  for (int code : {307, 308, 301, 302, 303}) {
    SCOPED_TRACE(code);
    svc.clear();
    redirect(notes, code, "/moved" + notes);
    a = h->call("create_agent_note", note);
    const auto seen = svc.requests();
    // The first recorded request is the redirected one; the second is the re-sent POST at
    // "/moved".
    if (code >= 307) {
      EXPECT_TRUE(a.ok) << a.text;
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].method, "POST");
      EXPECT_EQ(seen[1].body, R"({"content":"secret note"})");
    } else {
      EXPECT_EQ(a.text, "Network error: the service redirected the request to " + front->url() + "/moved" + notes +
                            " (HTTP " + std::to_string(code) +
                            "), where it would arrive without its content; it was not sent (error following "
                            "redirect for url (" +
                            front->url() + notes + "))");
      // Only the original request was made; the re-sent one never went out.
      EXPECT_EQ(seen.size(), 1u);
    }
  }

  // An upload goes only where it was sent: a redirect of any kind fails it, and nothing else.
  TempDir files;
  const std::string file = files.write("report.txt", "the report\n");
  // Handlers for both methods at "/elsewhere" record a followed redirect whichever method it used,
  // so the count after the call can catch it.
  svc.on("GET", "/elsewhere", [](const RecordedRequest& r) { return ScriptedReply{200, upload_reply(r)}; });
  svc.on("POST", "/elsewhere", [](const RecordedRequest& r) { return ScriptedReply{200, upload_reply(r)}; });
  // One code that may change the method and one that keeps it: the upload fails for both.
  for (int code : {302, 307}) {
    SCOPED_TRACE(code);
    svc.clear();
    redirect("/desktop/loftbin/upload", code, "/elsewhere");
    a = h->call("upload_to_loftbin", {{"paths", {file}}});
    // A failed file is reported in the answer's "failed" list, not as the call's error.
    ASSERT_TRUE(a.handled);
    auto r = a.json();
    EXPECT_EQ(r["uploaded"].size(), 0u) << a.text;
    EXPECT_EQ(r["failed"][0]["error"], "Network error: the service redirected the upload to " + front->url() +
                                           "/elsewhere (HTTP " + std::to_string(code) +
                                           "); the file was not sent (error following redirect for url (" +
                                           front->url() + "/desktop/loftbin/upload))");
    EXPECT_EQ(count_of(svc, "GET", "/elsewhere") + count_of(svc, "POST", "/elsewhere"), 0u);
  }
}

// File transfers on a plain service whose small buffers make its reading pace the sender's.
// The divisor makes their limits a stall of 1 s and an answer 4 s late.
class SlowTransfers : public ::testing::Test {
 protected:
  // The upload route's body is streamed, so the service reads it at the pace each test sets.
  void SetUp() override {
    svc.stream_bodies_of("/desktop/loftbin/upload");
    svc.on("POST", "/desktop/loftbin/upload", [](const RecordedRequest& r) {
      return ScriptedReply{200, upload_reply(r)};
    });
    h.sign_in();
  }
  // Writes `bytes` copies of 'x' under the same name each time, replacing the previous file.
  std::string file_of(std::size_t bytes) { return files.write("big.bin", std::string(bytes, 'x')); }

  FakeService svc{8, 32 * 1024};
  Harness h{svc.base_url(), {{"PLUMTRAX_TEST_TRANSFER_DIVISOR", "30"}}};
  TempDir files;
};

TEST_F(SlowTransfers, AnUploadThatKeepsMovingTakesAsLongAsItNeeds) {
  // Every other request would be given up after 1 s.
  h.hooks().timeout_override_ms = 1000;
  // The service keeps reading, slowly: the upload lasts longer than the 1 s override yet must
  // succeed, since the override does not apply to an upload that keeps moving.
  svc.read_bodies_at("/desktop/loftbin/upload", 256 * 1024);
  const auto started = std::chrono::steady_clock::now();
  // 1 << 20 is 1,048,576 bytes.
  auto a = h.call("upload_to_loftbin", {{"paths", {file_of(1 << 20)}}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(a.handled);
  EXPECT_EQ(a.json()["failed"].size(), 0u) << a.text;
  // The service received every byte.
  EXPECT_EQ(svc.last().part_size, 1u << 20);
  EXPECT_GT(took, 2s) << "the service read it slowly";
}

// A pace of 100 is far below the stall threshold, and a 4 MiB file cannot finish before the stall
// is detected.
TEST_F(SlowTransfers, AStalledUploadAndALateAnswerFailSayingSo) {
  svc.read_bodies_at("/desktop/loftbin/upload", 100);
  auto a = h.call("upload_to_loftbin", {{"paths", {file_of(4 << 20)}}});
  EXPECT_EQ(a.json()["failed"][0]["error"],
            "Network error: the transfer stalled: under 1 KiB/s for 1 s (error "
            "sending request for url (" +
                svc.base_url() + "/desktop/loftbin/upload))");

  // The pace is reset with 0 before the second case.
  svc.read_bodies_at("/desktop/loftbin/upload", 0);
  // The reply waits 6 s before its headers; the 4 s answer limit trips first.
  svc.on("POST", "/desktop/loftbin/upload", ScriptedReply{.status = 200, .body = kOk, .stall_before_head = 6s});
  const auto started = std::chrono::steady_clock::now();
  a = h.call("upload_to_loftbin", {{"paths", {file_of(1000)}}});
  // Under 5.8 s means the call gave up before the 6 s stall would have ended on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5800ms);
  EXPECT_EQ(a.json()["failed"][0]["error"],
            "Network error: timed out: no answer came within 4 s of sending the whole request (error sending "
            "request for url (" +
                svc.base_url() + "/desktop/loftbin/upload))");
}

// 4000 bytes with a 6 s pause mid-body: the stall check trips at 1 s, well inside the 5.8 s bound,
// and a download reports it as a read error rather than a network error.
TEST_F(SlowTransfers, ADownloadThatStallsSaysSo) {
  svc.on("GET", "/desktop/loftbin/files/f1/download",
         ScriptedReply{.status = 200, .body = std::string(4000, 'd'), .stall_in_body = 6s});
  const auto started = std::chrono::steady_clock::now();
  auto a = h.call("open_loftbin_file", {{"id", "f1"}, {"filename", "d.txt"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5800ms);
  EXPECT_EQ(a.text, "Read error: the transfer stalled: under 1 KiB/s for 1 s");
}

}  // namespace
}  // namespace pt::test
