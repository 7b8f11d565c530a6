// What the commands do on a real network: through a real proxy (tinyproxy) to a real TLS
// server (nginx in front of the fake service), and what each kind of failure reads.
//   network_bench [SLOW_MIB] [SLOW_KIB_PER_S]
// Prints, for the commands that answer without a body: what the service saw and what the
// command answered, with the service answering 200 and then 500; the error text of each cause
// of failure; the redirects' outcomes; then a slow upload of SLOW_MIB MiB (default 20) at
// SLOW_KIB_PER_S KiB/s (default 128) with its outcome and duration (0 MiB skips it).
// Needs root for a private mount namespace, in which the test CA joins the system's trust store
// and a resolver that never answers stands in for the system's; it prints figures, never fails
// on one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "real_servers.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "test_certs.hpp"

using namespace pt;
using namespace pt::test;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A name server on 127.0.0.2:53 that says "no such name" to names beginning with "nosuch" and
// never answers any other.
std::atomic<bool> dns_stop{false};
// The socket has a 200 ms receive time-out (set in main), so recvfrom returns regularly and the
// loop sees dns_stop; a return under 13 also covers -1 and packets too short for the 12-byte
// header plus a label length.
void run_dns(int fd) {
  char buf[512];
  while (!dns_stop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 13) continue;
    // the first label of the question
    std::string label(buf + 13, std::min<std::size_t>(static_cast<unsigned char>(buf[12]), n - 13));
    // Any other name gets no reply at all, so the resolver waits out its whole time-out.
    if (label.rfind("nosuch", 0) != 0) continue;
    // The query is sent back as its own reply: the header flags are set to mark a response with
    // rcode 3, the name error of the DNS standard, and no answers are added.
    buf[2] = static_cast<char>(buf[2] | 0x80);
    buf[3] = static_cast<char>(0x80 | 3);
    ::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

bool private_world(const std::string& dir, const std::string& ca) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string bundle = dir + "/bundle.pem";
  TempDir::write_to(bundle, read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(ca));
  if (::mount(bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0) return false;
  const std::string resolv = dir + "/resolv.conf";
  TempDir::write_to(resolv, "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n");
  TempDir::write_to(dir + "/hosts", "127.0.0.1 localhost\n");
  return ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// A command with its arguments, and the method and path the service should record when the command
// sends its request; seen() counts those matches.
struct Probe {
  const char* command;
  Json args;
  const char* method;
  std::string path;
};

// Elapsed time as text with one decimal, e.g. 15.04 s reads "15.0 s".
std::string seconds_since(std::chrono::steady_clock::time_point t0) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t slow_mib = argc > 1 ? std::stoul(argv[1]) : 20;
  const std::size_t slow_kib = argc > 2 ? std::stoul(argv[2]) : 128;
  TempDir dir;
  write_test_certs(dir.path());
  // Test certificates are written first because private_world reads ca.pem into the bundle; the
  // root check comes first so no namespace work is tried without root.
  if (::geteuid() != 0 || !private_world(dir.path(), dir / "ca.pem")) {
    std::cout << "network_bench: needs root (a private mount namespace for the test CA); skipped\n";
    return 0;
  }
  // Port 53 below 1024 needs the root checked above; the 200 ms receive time-out is what lets
  // run_dns notice dns_stop.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  timeval tv{0, 200000};
  ::setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::cout << "network_bench: cannot serve names on 127.0.0.2:53; skipped\n";
    return 0;
  }
  std::thread dns_thread(run_dns, dns);

  FakeService service(64, 64 * 1024);
  int status = 200;
  service.on_prefix("POST", "/", [&](const RecordedRequest&) { return ScriptedReply{status, R"({"ok":true})"}; });
  service.on_prefix("DELETE", "/", [&](const RecordedRequest&) { return ScriptedReply{status, R"({"ok":true})"}; });
  // The upload reply echoes the received part's filename and size, so the command's answer shows
  // what arrived.
  service.on("POST", "/desktop/loftbin/upload", [](const RecordedRequest& r) {
    return ScriptedReply{200, R"({"ok":true,"files":[{"id":"lf-1","filename":")" + r.part_filename +
                                  R"(","file_size":)" + std::to_string(r.part_size) +
                                  R"(,"file_size_formatted":null,"mime_type":"application/octet-stream",)"
                                  R"("created_at":"2025-01-31T08:00:00Z","is_public":false,"share_url":null,)"
                                  R"("shared_at":null}]})"};
  });
  service.stream_bodies_of("/desktop/loftbin/upload");
  service.on("GET", "/desktop/agents", ScriptedReply{200, R"({"ok":true,"agents":[]})"});
  // A 20 s stall before the reply's head outlasts the 15 s time-out named in the causes below.
  service.on("GET", "/slow/desktop/agents", [](const RecordedRequest&) {
    ScriptedReply r{200, R"({"ok":true,"agents":[]})"};
    r.stall_before_head = std::chrono::seconds(20);
    return r;
  });

  // Each proxy gets its own directory; one asks for a user and password, one allows CONNECT only
  // to port 443.
  auto front = NginxFront::start(dir.path(), dir.path(), service.port());
  auto proxy = Tinyproxy::start(dir.path());
  TempDir auth_dir;
  auto auth_proxy = Tinyproxy::start(auth_dir.path(), {.user = "user", .password = "secret"});
  TempDir port_dir;
  auto port_proxy = Tinyproxy::start(port_dir.path(), {.connect_ports = {443}});
  // Only nginx and the plain proxy are checked; if the password or port proxy did not start, its
  // causes below get an empty proxy URL and run direct.
  if (!front || !proxy) {
    std::cout << "network_bench: nginx or tinyproxy is not installed (scripts/install-deps.sh test); skipped\n";
    dns_stop = true;
    dns_thread.join();
    return 0;
  }

  // The proxy is the hooks' environment's: the application hands libcurl the one it chose, and
  // libcurl reads no variable itself.
  auto harness_with = [&](const std::string& base, const std::string& proxy_url) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!proxy_url.empty()) env = {{"https_proxy", proxy_url}, {"http_proxy", proxy_url}};
    auto h = std::make_unique<Harness>(base, env);
    h->sign_in();
    return h;
  };

  const Probe probes[] = {
      {"delete_loftbin_file", {{"id", "lf-1"}}, "DELETE", "/desktop/loftbin/files/lf-1"},
      {"reboot_agent_instance", {{"agentId", "a1"}}, "POST", "/app/team/agents/a1/instance/reboot"},
      {"repair_agent", {{"agentId", "a1"}}, "POST", "/app/team/agents/a1/repair"},
      {"reset_agent", {{"agentId", "a1"}}, "POST", "/app/team/agents/a1/reset"},
      {"create_agent_note", {{"agentId", "a1"}, {"text", "remember this"}}, "POST", "/app/team/agents/a1/notes"},
      {"delete_agent_note", {{"agentId", "a1"}, {"noteId", "n1"}}, "DELETE", "/app/team/agents/a1/notes/n1"},
      {"disconnect_composio_app", {{"connectedAccountId", "ca1"}}, "POST", "/app/composio/disconnect"},
      {"track_analytics", {{"eventName", "bench"}}, "POST", "/app/analytics/track"},
  };
  // Counts recorded requests matching both method and path; each bool adds as 0 or 1.
  auto seen = [&](const Probe& p) {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == p.method && r.path == p.path;
    return n;
  };
  // The second pass shows what each command reports when the service answers 500.
  for (int answer : {200, 500}) {
    status = answer;
    std::cout << "\n== through tinyproxy to nginx (https), the service answering " << answer << "\n";
    auto h = harness_with(front->url(), proxy->url());
    for (const Probe& p : probes) {
      // Clearing before each probe makes seen() count only this command's requests.
      service.clear();
      auto got = h->call(p.command, p.args);
      // a request the command gave up on may still arrive a moment later
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::cout << "  " << p.command << ": service saw " << seen(p) << ", answered " << (got.ok ? "ok " : "error ")
                << got.text << "\n";
    }
  }
  status = 200;

  std::cout << "\n== error texts\n";
  struct Cause {
    const char* name;
    std::string base;
    std::string proxy;
    const char* command = "list_team_agents";
  };
  // An empty proxy means a direct connection.
  const Cause causes[] = {
      {"self-signed certificate", front->url("self-signed"), ""},
      {"certificate of an unknown CA", front->url("unknown-ca"), ""},
      {"expired certificate", front->url("expired"), ""},
      {"certificate for another name", front->url("other-name"), ""},
      {"host that does not resolve", "https://nosuch-host.example", ""},
      {"refused port", "https://127.0.0.1:1", ""},
      {"resolver that never answers", "https://never-answers.example", ""},
      {"15 s time-out", front->url() + "/slow", ""},
      {"untrusted certificate, through the proxy", front->url("self-signed"), proxy->url()},
      {"15 s time-out, through the proxy", front->url() + "/slow", proxy->url()},
      {"proxy refuses connections", front->url(), "http://127.0.0.1:1"},
      {"proxy refuses the port", front->url(), port_proxy ? port_proxy->url() : ""},
      {"proxy needs a password", front->url(), auth_proxy ? auth_proxy->url() : ""},
      {"proxy needs a password (sign-in start)", front->url(), auth_proxy ? auth_proxy->url() : "",
       "desktop_auth_start"},
  };
  for (const Cause& c : causes) {
    auto h = harness_with(c.base, c.proxy);
    // Log lines at warn and above from this cause's call are printed after its answer, trailing
    // newlines stripped.
    LogCapture log(spdlog::level::warn);
    const auto t0 = std::chrono::steady_clock::now();
    Json args = Json::object();
    // desktop_auth_start needs these arguments; every other cause sends an empty object.
    if (std::string(c.command) == "desktop_auth_start")
      args = {{"codeChallenge", "c"}, {"stateValue", "s"}, {"platform", "macos"}, {"deviceName", "Desktop"}};
    // The 60 s limit exceeds both the 15 s time-out and the resolver's 30 s, so the command's own
    // error is what gets printed.
    auto got = h->call(c.command, args, std::chrono::seconds(60));
    std::string took = seconds_since(t0);
    std::string logged = log.text();
    while (!logged.empty() && logged.back() == '\n') logged.pop_back();
    std::cout << "  " << c.name << " (" << took << "): " << got.text
              << "\n    log: " << (logged.empty() ? "(nothing)" : logged) << "\n";
  }

  std::cout << "\n== redirects\n";
  {
    // A second fake service reached without TLS: its request count shows whether the note body
    // followed an https-to-http 307.
    FakeService plain;
    plain.on_prefix("POST", "/", [](const RecordedRequest&) { return ScriptedReply{200, R"({"ok":true})"}; });
    plain.on_prefix("GET", "/", [](const RecordedRequest&) {
      return ScriptedReply{200,
                           R"({"ok":true,"files":[{"id":"elsewhere","filename":"not sent","file_size":0,)"
                           R"("file_size_formatted":null,"mime_type":"text/plain","created_at":"2025-01-31T08:00:00Z",)"
                           R"("is_public":false,"share_url":null,"shared_at":null}]})"};
    });
    service.on("POST", "/to-http/app/team/agents/a1/notes", [&](const RecordedRequest&) {
      ScriptedReply r{307, ""};
      r.redirect_to = plain.base_url() + "/app/team/agents/a1/notes";
      return r;
    });
    auto h = harness_with(front->url() + "/to-http", "");
    auto got = h->call("create_agent_note", {{"agentId", "a1"}, {"text", "secret note"}});
    std::cout << "  https note redirected (307) to http: plain host saw " << plain.request_count() << ", answered "
              << (got.ok ? "ok " : "error ") << got.text << "\n";

    // The same small file is used for both redirect codes.
    const std::string file = dir.write("upload.txt", "the file's bytes\n");
    service.on("GET", "/elsewhere", [](const RecordedRequest&) {
      return ScriptedReply{200,
                           R"({"ok":true,"files":[{"id":"elsewhere","filename":"not sent","file_size":0,)"
                           R"("file_size_formatted":null,"mime_type":"text/plain","created_at":"2025-01-31T08:00:00Z",)"
                           R"("is_public":false,"share_url":null,"shared_at":null}]})"};
    });
    // 302 points to an absolute /elsewhere on the front, 307 to a relative path repeating the
    // upload under /again; the per-path counts show which one the upload reached.
    for (int code : {302, 307}) {
      plain.clear();
      service.clear();
      std::string elsewhere = code == 302 ? front->url() + "/elsewhere" : "/again/desktop/loftbin/upload";
      service.on("POST", "/again/desktop/loftbin/upload", [](const RecordedRequest& r) {
        return ScriptedReply{200, R"({"ok":true,"files":[{"id":"lf-2","filename":")" + r.part_filename + R"("}]})"};
      });
      // `code` and `elsewhere` are copied in because the service keeps the handler after this
      // iteration ends.
      service.on("POST", "/redirects/desktop/loftbin/upload", [&, code, elsewhere](const RecordedRequest&) {
        ScriptedReply r{code, ""};
        r.redirect_to = elsewhere;
        return r;
      });
      auto hu = harness_with(front->url() + "/redirects", "");
      auto up = hu->call("upload_to_loftbin", {{"paths", {file}}});
      std::size_t again = 0;
      for (const auto& r : service.requests()) again += r.path == "/again/desktop/loftbin/upload";
      std::size_t other = 0;
      for (const auto& r : service.requests()) other += r.path == "/elsewhere";
      std::cout << "  upload answered " << code << " -> " << elsewhere << ": the other path saw " << other
                << ", the same path again " << again << ", answered " << up.text << "\n";
    }
    // The 303 points to a relative path; `followed` counts requests that reached it.
    service.on("POST", "/see-other/app/team/agents/a1/notes", [&](const RecordedRequest&) {
      ScriptedReply r{303, ""};
      r.redirect_to = "/app/team/agents/a1/notes/done";
      return r;
    });
    service.clear();
    auto hn = harness_with(front->url() + "/see-other", "");
    auto note = hn->call("create_agent_note", {{"agentId", "a1"}, {"text", "a note"}});
    std::size_t followed = 0;
    for (const auto& r : service.requests()) followed += r.path == "/app/team/agents/a1/notes/done";
    std::cout << "  note answered 303: the other path saw " << followed << ", answered " << note.text << "\n";
  }

  // An argument of 0 MiB skips this section.
  if (slow_mib > 0) {
    std::cout << "\n== slow upload: " << slow_mib << " MiB read by the service at " << slow_kib << " KiB/s\n";
    std::string big = dir / "big.bin";
    {
      std::ofstream out(big, std::ios::binary);
      // One MiB of 'x' written slow_mib times, e.g. 20 blocks for 20 MiB.
      std::string block(1 << 20, 'x');
      for (std::size_t i = 0; i < slow_mib; ++i) out << block;
    }
    // The service reads at slow_kib*1024 bytes per second: 20 MiB at 128 KiB/s takes about 160 s.
    service.read_bodies_at("/desktop/loftbin/upload", slow_kib * 1024);
    // Direct to the service, without nginx or a proxy, so the read rate alone paces the upload.
    auto h = harness_with(service.base_url(), "");
    const auto t0 = std::chrono::steady_clock::now();
    // A one-hour limit lets the slow reading, not the harness, decide the outcome.
    auto got = h->call("upload_to_loftbin", {{"paths", {big}}}, std::chrono::seconds(3600));
    std::cout << "  after " << seconds_since(t0) << ": " << got.text << "\n";
  }
  // The DNS thread sees the flag within its 200 ms receive time-out, so the join returns promptly.
  dns_stop = true;
  dns_thread.join();
  return 0;
}
