// A fake Plumtrax service on 127.0.0.1 (random port) for the tests and benchmarks.
// It records every request and answers from scripted replies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pt::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // the raw request target: path and query exactly as sent
  std::string path;                                          // the target up to "?", undecoded
  std::string query;                                         // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;  // whole body (multipart bodies too, unless streamed to a counter)
  std::size_t body_size = 0;
  // The first part of a multipart/form-data body, also when the body was only counted.
  bool multipart = false;
  std::string part_name;
  std::string part_filename;
  std::string part_content_type;
  std::size_t part_size = 0;  // bytes of the part's content

  bool has_header(const std::string& name) const;
  // The first value of a header (names compared without case), or "".
  std::string header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds stall_before_head{0};  // wait before the status line is sent
  std::chrono::milliseconds stall_in_body{0};      // send half the body, then wait
  bool cut_body = false;                           // declare the full length, send half, close
  std::string redirect_to;                         // a Location header (use a 3xx status)
};

using ReplyFn = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeService {
 public:
  // `threads` bounds the requests answered at once. A `receive_buffer` above zero makes the
  // connections' receive buffers that small, so that a body read slowly holds its sender back
  // at once, as a slow link does, rather than after megabytes of buffers.
  explicit FakeService(std::size_t threads = 64, int receive_buffer = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Answers `method` on `path` (undecoded, without the query). A later rule for the same
  // route replaces the earlier one. Unscripted routes answer 404 with {"error":"not found"}.
  void on(const std::string& method, const std::string& path, ScriptedReply reply);
  void on(const std::string& method, const std::string& path, ReplyFn fn);
  // The next `times` requests of `method` on `path` get `reply`, before the route's own answer.
  void answer_next(const std::string& method, const std::string& path, ScriptedReply reply, std::size_t times = 1);
  // Answers every route whose path starts with `prefix` (longest prefix wins over shorter).
  void on_prefix(const std::string& method, const std::string& prefix, ReplyFn fn);

  // Requests whose path starts with `prefix` are recorded, then held unanswered until
  // release_holds() (or the service stops).
  void hold(const std::string& prefix);
  void release_holds();

  // Bodies of multipart uploads to this path are counted, not kept (for large uploads).
  void stream_bodies_of(const std::string& path);
  // Bodies of requests to this path are read at most this fast from now on; 0 at full speed.
  void read_bodies_at(const std::string& path, std::size_t bytes_per_second);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  RecordedRequest last() const;
  void clear();
  // Waits until at least n requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs routes that answer like the real service with plausible data (used by the
// standalone executable and by the end-to-end tests).
void install_default_routes(FakeService& service);
// The page's routes: a sign-in that checks the proof key, agents, inbox, feeds, connected apps.
void install_frontend_routes(FakeService& service);
// The agent workspace's routes over a small in-memory team: agents, notes, managed bots,
// connected apps, inbox and feeds, the tasks board and quick chat.
void install_workspace_routes(FakeService& service);
// The file store's routes (list, share, download, upload and the rest).
void install_files_routes(FakeService& service);

}  // namespace pt::test
