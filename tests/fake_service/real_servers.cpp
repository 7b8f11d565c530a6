/*
 * Starts real server programs as child processes on loopback ports for a test and stops them
 * again. ChildServer::start forks and sends the child's output to a log file, then runs the
 * program. It then polls each expected port until the port accepts a connection, the child exits
 * or twenty seconds pass, and the destructor terminates the child. NginxFront and Tinyproxy write
 * a configuration into the test's folder with ports from free_port, then call start with those
 * ports. Each returns null when its program is not found.
 */
#include "real_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pt::test {
namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Checked after writing, so a failed open or write throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Searches PATH in order, then /usr/sbin and /sbin; empty entries are skipped and the first
// executable found wins.
std::optional<std::string> find_program(const std::string& name) {
  const char* searched = std::getenv("PATH");
  std::string path = searched ? searched : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Binding port 0 lets the system pick one; the socket is closed before returning, so another
// process may take the port before the caller uses it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

void ChildServer::start(const std::vector<std::string>& argv, const std::string& log_path,
                        const std::vector<int>& ports) {
  log_path_ = log_path;
  // O_CLOEXEC keeps this descriptor from passing through exec; the copies dup2 makes in the child
  // do not carry the flag, so output still reaches the log.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
  std::vector<char*> args;
  // execv takes a null-terminated char* array; the strings stay alive in the child until exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // The child reads /dev/null as input and runs in a process group of its own.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setpgid(0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // One deadline for all ports together, so twenty seconds in total.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int port : ports) {
    while (!accepts(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has ended and been reaped; -1 keeps the destructor from signalling it.
        pid_ = -1;
        throw std::runtime_error(argv[0] + " ended at once: " + this->log());
      }
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error(argv[0] + " did not start: " + this->log());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Sends SIGTERM, polls up to 300 times 10 ms apart (about three seconds), then sends SIGKILL and
// waits without limit.
ChildServer::~ChildServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string ChildServer::log() const {
  std::ifstream in(log_path_);
  // The whole log so far, or "" when it cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<NginxFront> NginxFront::start(const std::string& dir, const std::string& certs_dir, int upstream_port) {
  auto nginx = find_program("nginx");
  // Null when nginx is not found.
  if (!nginx) return nullptr;
  std::unique_ptr<NginxFront> front(new NginxFront());
  std::ostringstream conf;
  // Runs in the foreground as a single process, with its pid file and logs in dir.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/nginx-error.log info;\nevents { worker_connections 512; }\nhttp {\n"
       << "  access_log " << dir << "/nginx-access.log;\n";
  // Temporary files also go under dir.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << dir << "/nginx-" << t << ";\n";
  // Bodies go on as they come, so the service's pace is the sender's.
  conf << "  client_max_body_size 0;\n  proxy_request_buffering off;\n  proxy_buffering off;\n"
       << "  proxy_http_version 1.1;\n  proxy_redirect off;\n  proxy_read_timeout 300s;\n  proxy_send_timeout 300s;\n"
       << "  client_body_timeout 300s;\n  send_timeout 300s;\n";
  std::vector<int> ports;
  // One server per certificate, each on its own free port, reading "<cert>.pem" and "<cert>.key"
  // from certs_dir.
  for (const char* cert : {"good", "expired", "other-name", "self-signed", "unknown-ca"}) {
    int port = free_port();
    front->ports_[cert] = port;
    ports.push_back(port);
    // TLS and HTTP/2 on one listen, passed to the plain upstream with the client's Host header.
    conf << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
         << "    ssl_certificate " << certs_dir << "/" << cert << ".pem;\n"
         << "    ssl_certificate_key " << certs_dir << "/" << cert << ".key;\n"
         << "    location / {\n      proxy_pass http://127.0.0.1:" << upstream_port << ";\n"
         << "      proxy_set_header Host $http_host;\n    }\n  }\n";
  }
  conf << "}\n";
  write_file(dir + "/nginx.conf", conf.str());
  // Returns only after every certificate's port accepts connections.
  front->ChildServer::start({*nginx, "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"},
                            dir + "/nginx.out", ports);
  return front;
}

std::string NginxFront::url(const std::string& cert) const { return "https://localhost:" + std::to_string(port(cert)); }

std::unique_ptr<Tinyproxy> Tinyproxy::start(const std::string& dir, const ProxyOptions& options) {
  auto tinyproxy = find_program("tinyproxy");
  if (!tinyproxy) return nullptr;
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
  proxy->port_ = free_port();
  std::ostringstream conf;
  // Accepts only loopback clients and adds no Via header.
  conf << "Port " << proxy->port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\nLogLevel Info\n"
       << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
  // Asks for credentials only when a user is set.
  if (!options.user.empty()) conf << "BasicAuth " << options.user << " " << options.password << "\n";
  for (int p : options.connect_ports) conf << "ConnectPort " << p << "\n";
  write_file(dir + "/tinyproxy.conf", conf.str());
  // -d keeps tinyproxy in the foreground, so it stays the child that the destructor stops.
  proxy->ChildServer::start({*tinyproxy, "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.log", {proxy->port_});
  return proxy;
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace pt::test
