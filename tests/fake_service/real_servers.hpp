// Real servers from Debian started for a test on loopback: nginx as a TLS front of the fake
// service, and tinyproxy as the user's proxy. Each runs in the foreground as a child of the
// test, with its configuration and logs in a folder of the test's, and ends with its object.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pt::test {

// The full path of a program on PATH (or in /usr/sbin), or none.
std::optional<std::string> find_program(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

class ChildServer {
 public:
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer();
  // What the program wrote to its standard output and error so far.
  std::string log() const;

 protected:
  ChildServer() = default;
  // Starts `argv` and waits until each port accepts a connection; throws when it does not.
  void start(const std::vector<std::string>& argv, const std::string& log_path, const std::vector<int>& ports);

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// nginx on loopback with TLS and HTTP/2, passing every request on to `upstream_port` as it
// comes (bodies are not held back). One server per certificate of write_test_certs, each on a
// port of its own: "good", "expired", "other-name", "self-signed", "unknown-ca".
class NginxFront : public ChildServer {
 public:
  // None when nginx is not installed; throws when it does not start.
  static std::unique_ptr<NginxFront> start(const std::string& dir, const std::string& certs_dir, int upstream_port);
  int port(const std::string& cert) const { return ports_.at(cert); }
  // "https://localhost:PORT" of a certificate's server.
  std::string url(const std::string& cert = "good") const;

 private:
  std::map<std::string, int> ports_;
};

struct ProxyOptions {
  std::string user, password;      // when set, the proxy asks for them (407)
  std::vector<int> connect_ports;  // when set, CONNECT to any other port is refused (403)
};

// tinyproxy on loopback.
class Tinyproxy : public ChildServer {
 public:
  static std::unique_ptr<Tinyproxy> start(const std::string& dir, const ProxyOptions& options = {});
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  int port_ = 0;
};

}  // namespace pt::test
