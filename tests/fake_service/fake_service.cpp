/*
 * Runs an HTTP server on a loopback port in a background thread, records each request it receives
 * and answers it from rules the test sets up. Every route goes to Impl::handle. It copies the
 * request into a RecordedRequest and reads any body, either whole or only counted with its first
 * and last bytes kept. It then fills in the first multipart part, picks a reply, appends the
 * record, and may wait on a hold before sending. The rules, the records and the hold and stop
 * flags share one mutex, so a test may change them from its own thread while handlers run on the
 * pool.
 */
#include "fake_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

namespace pt::test {

namespace {
// Compares without regard to ASCII case; strings of different lengths never match.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep bytes above 127 from reaching std::tolower as negative values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
// Reads the first part's headers from the start of a multipart body and its length from the
// closing boundary at the end, so a body that was only counted can be described too.
void describe_multipart(RecordedRequest& r, const std::string& head, const std::string& tail) {
  // header() matches the name without case; a missing header gives "", which fails the next check
  // and returns with nothing filled in.
  std::string ct = r.header("content-type");
  auto b = ct.find("boundary=");
  if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return;
  // 9 is the length of "boundary=", so this is everything after it.
  std::string boundary = ct.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // A quoted boundary loses its first and last character.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string open = "--" + boundary + "\r\n";
  // The body must open with the first boundary line, or the record stays non-multipart.
  if (head.rfind(open, 0) != 0) return;
  auto end_of_headers = head.find("\r\n\r\n");
  if (end_of_headers == std::string::npos) return;
  // The first part's headers lie between the opening boundary line and the first blank line.
  std::string headers = head.substr(open.size(), end_of_headers - open.size());
  // Returns the text between `key="` and the next quote, or "" when the key is absent.
  auto value_of = [&](const std::string& text, const std::string& key) -> std::string {
    auto k = text.find(key + "=\"");
    if (k == std::string::npos) return {};
    auto start = k + key.size() + 2;
    return text.substr(start, text.find('"', start) - start);
  };
  std::size_t pos = 0;
  while (pos < headers.size()) {
    auto eol = headers.find("\r\n", pos);
    std::string line = headers.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // A last line without CRLF ends the loop after this pass.
    pos = eol == std::string::npos ? headers.size() : eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A later header of the same name overwrites what an earlier one set.
    if (iequals(name, "content-disposition")) {
      r.part_name = value_of(value, "name");
      r.part_filename = value_of(value, "filename");
    } else if (iequals(name, "content-type")) {
      r.part_content_type = value;
    }
  }
  // Searched from the end of the tail, so the last closing boundary counts.
  const std::string close = "\r\n--" + boundary + "--\r\n";
  auto c = tail.rfind(close);
  if (c == std::string::npos) return;
  std::size_t after_close = tail.size() - c;  // the closing boundary and what follows it
  std::size_t content_start = end_of_headers + 4;
  // A body too short to hold both the part headers and the closing boundary leaves multipart false
  // and part_size 0.
  if (r.body_size < content_start + after_close) return;
  r.multipart = true;
  // Example: the part headers' blank line starts at offset 96, so content starts at 100; the
  // closing line and what follows take 44 bytes of a 1000-byte body, giving 1000 - 100 - 44 = 856.
  // With several parts the span runs from the first part's content to the final boundary.
  r.part_size = r.body_size - content_start - after_close;
}

}  // namespace

bool RecordedRequest::has_header(const std::string& name) const {
  // True when any header has this name, case ignored.
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Returns the first match in received order.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
}

// Everything after port and listening is guarded by mutex; the server, thread and port are set up
// in the constructor before any handler runs.
struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Stays -1 until the socket options callback sees the socket during bind; the constructor then
  // reissues listen on it.
  int listening = -1;  // the server's socket

  mutable std::mutex mutex;
  // Notified on each new record, for wait_for_requests.
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  // Keyed by (method, path); prefixes uses the same key with a path prefix instead of a full path.
  std::map<std::pair<std::string, std::string>, ReplyFn> exact;
  std::map<std::pair<std::string, std::string>, ReplyFn> prefixes;
  std::set<std::string> streamed_paths;
  std::map<std::string, std::size_t> read_rates;
  // One-shot replies per (method, path) with the number of uses left.
  std::map<std::pair<std::string, std::string>, std::pair<ScriptedReply, std::size_t>> next_replies;
  std::vector<std::string> held_prefixes;
  bool stopping = false;
  // Held handlers wait on this; release_holds and the destructor notify it.
  std::condition_variable released;

  // Called with mutex held. Example: after hold("/a"), a request to "/a/b" waits until
  // release_holds or the service stops.
  bool held(const std::string& path) const {
    if (stopping || path.rfind("/__fake/", 0) == 0) return false;  // the controls are never held
    return std::any_of(held_prefixes.begin(), held_prefixes.end(),
                       [&](const std::string& p) { return path.rfind(p, 0) == 0; });
  }

  // Holds a body's reading back to its path's pace; gives up at once when the pace is lifted or
  // the service stops.
  void throttle(const std::string& path, std::chrono::steady_clock::time_point started, std::size_t read) {
    // Re-reads the rate on each round, so a changed or cleared rate applies while a body is still
    // being read.
    for (;;) {
      std::size_t rate;
      {
        std::lock_guard lock(mutex);
        auto it = read_rates.find(path);
        rate = stopping || it == read_rates.end() ? 0 : it->second;
      }
      if (rate == 0) return;
      // Example: at 1000 bytes per second with 500 bytes read, the read is due 500 ms after
      // started.
      const auto due = started + std::chrono::microseconds(read * 1'000'000 / rate);
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) return;
      // Sleeps at most 50 ms at a time, so a lifted rate or a stop is noticed within that.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
  }

  // Order: a one-shot reply, then the exact route, then the longest matching prefix; returns an
  // empty function when nothing matches.
  ReplyFn find_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = next_replies.find({method, path}); it != next_replies.end()) {
      ScriptedReply reply = it->second.first;
      // Example: with times 2, two requests get this reply, the entry is erased, and the third
      // reaches the exact route.
      if (--it->second.second == 0) next_replies.erase(it);
      return [reply](const RecordedRequest&) { return reply; };
    }
    if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
    ReplyFn best;
    std::size_t best_len = 0;
    for (const auto& [key, fn] : prefixes) {
      // Example: prefixes "/a/" and "/a/b/" both match "/a/b/c"; the second wins because 5 > 3.
      if (key.first == method && path.rfind(key.second, 0) == 0 && key.second.size() >= best_len) {
        best = fn;
        best_len = key.second.size();
      }
    }
    return best;
  }

  // Runs on a pool thread; reader is null for GET and OPTIONS. The reply function is called
  // without the mutex, so it may run on several threads at once.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    auto q = r.target.find('?');
    // With no "?", q is npos and the path is the whole target.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    bool streamed;
    std::size_t rate = 0;
    {
      std::lock_guard lock(mutex);
      // Streaming and the starting rate are read once per request; later rate changes reach the
      // read through throttle.
      streamed = streamed_paths.count(r.path) > 0;
      if (auto it = read_rates.find(r.path); it != read_rates.end()) rate = it->second;
    }
    // The pace of the body read is measured from here.
    const auto started = std::chrono::steady_clock::now();
    std::string head, tail;
    // Bytes kept at each end of a streamed body; the part headers and closing boundary are found
    // only if they lie within these.
    constexpr std::size_t kKeep = 8192;
    if (reader) {
      // Hide a multipart content type from the library while reading, so the raw body arrives
      // (its own multipart parser needs a different reader); it is restored at once after.
      auto& headers = const_cast<httplib::Request&>(req).headers;
      auto ct = headers.find("Content-Type");
      std::string original;
      if (ct != headers.end() && ct->second.rfind("multipart/form-data", 0) == 0) {
        original = ct->second;
        ct->second = "x-raw/" + original;
      }
      (*reader)([&](const char* data, std::size_t len) {
        r.body_size += len;
        // Throttled after counting, so the due time covers the bytes just received.
        if (rate > 0) throttle(r.path, started, r.body_size);
        if (!streamed) {
          r.body.append(data, len);
          return true;
        }
        if (head.size() < kKeep) head.append(data, std::min(len, kKeep - head.size()));
        tail.append(data, len);
        // Trimmed only past 2*kKeep, back to the last kKeep, so the erase runs once per kKeep
        // bytes rather than on every chunk and the tail holds at least the last kKeep bytes.
        if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
        return true;
      });
      // Restored only when it was rewritten above.
      if (!original.empty()) ct->second = original;
    } else {
      // For GET and OPTIONS the library has already read any body into req.body.
      r.body = req.body;
      r.body_size = req.body.size();
    }
    // A kept body serves as both ends.
    if (!streamed) head = tail = r.body;
    describe_multipart(r, head, tail);
    ReplyFn fn = find_route(r.method, r.path);
    ScriptedReply reply;
    // Unscripted routes answer 404.
    if (fn)
      reply = fn(r);
    else
      reply = ScriptedReply{404, R"({"error":"not found"})"};
    {
      std::unique_lock lock(mutex);
      // Recorded after the reply is chosen but before any hold and before sending, so
      // wait_for_requests sees a held request.
      requests.push_back(r);
      arrived.notify_all();
      // The wait releases the mutex and returns once no held prefix matches or the service is
      // stopping.
      released.wait(lock, [&] { return !held(r.path); });
    }

    if (reply.stall_before_head.count() > 0) std::this_thread::sleep_for(reply.stall_before_head);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.redirect_to.empty()) res.set_header("Location", reply.redirect_to);
    // A content provider declares the full length and then sends the body in two halves.
    if (reply.cut_body || reply.stall_in_body.count() > 0) {
      // Shared so the body lives as long as the provider's copies.
      auto body = std::make_shared<std::string>(reply.body);
      bool cut = reply.cut_body;
      auto stall = reply.stall_in_body;
      res.set_content_provider(body->size(), reply.content_type,
                               [body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Example, a 10-byte body: the call at offset 0 writes 5 bytes;
                                 // the call at offset 5 returns false when cut, or sleeps for the
                                 // stall and writes the other 5.
                                 std::size_t half = body->size() / 2;
                                 if (offset < half) {
                                   sink.write(body->data(), half);
                                   return true;
                                 }
                                 if (cut) return false;  // drop the connection mid-body
                                 std::this_thread::sleep_for(stall);
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

// Configures the server, binds it, and returns only once it is running; throws when no port can be
// bound.
FakeService::FakeService(std::size_t threads, int receive_buffer) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  if (receive_buffer > 0) {
    // Set on the listening socket: the connections it accepts take it over.
    s.set_socket_options([receive_buffer](socket_t sock) {
      httplib::default_socket_options(sock);
      ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    });
  }
  // The pool size bounds concurrent handlers; a held or throttled request occupies one thread.
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Up to 1000 requests per connection, no body size limit, and 300-second read and write
  // timeouts.
  s.set_keep_alive_max_count(1000);
  s.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  s.set_read_timeout(300, 0);
  s.set_write_timeout(300, 0);
  Impl* impl = impl_.get();
  // GET and OPTIONS take no reader; the methods with bodies get one so handle can count, keep or
  // pace the body.
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res, nullptr); };
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->handle(req, res, &reader);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
  // Records the socket so the backlog can be raised after binding.
  s.set_socket_options([impl](socket_t sock) {
    httplib::default_socket_options(sock);
    impl->listening = sock;
  });
  // Binds to a port the system picks; a non-positive result means failure.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  // The library listens with a backlog of 5: of hundreds of connections made at once, the rest
  // would wait for their client's retry, a second and more later. The system's most instead.
  ::listen(impl_->listening, SOMAXCONN);
  // listen_after_bind serves until stop(); the loop below waits until the server is running, so
  // callers can connect as soon as the constructor returns.
  impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets stopping under the lock so held() and throttle give up, wakes held handlers, then stops the
// server and joins its thread.
FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Wraps the fixed reply in a function that returns a copy of it.
void FakeService::on(const std::string& method, const std::string& path, ScriptedReply reply) {
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeService::on(const std::string& method, const std::string& path, ReplyFn fn) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier rule for this route.
  impl_->exact[{method, path}] = std::move(fn);
}

void FakeService::answer_next(const std::string& method, const std::string& path, ScriptedReply reply,
                              std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  // A count of 0 is ignored; a new call replaces the uses left.
  if (times > 0) impl_->next_replies[{method, path}] = {std::move(reply), times};
}

void FakeService::on_prefix(const std::string& method, const std::string& prefix, ReplyFn fn) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier rule for this method and prefix.
  impl_->prefixes[{method, prefix}] = std::move(fn);
}

void FakeService::hold(const std::string& prefix) {
  std::lock_guard lock(impl_->mutex);
  // Prefixes may repeat; release_holds clears them all at once.
  impl_->held_prefixes.push_back(prefix);
}

void FakeService::release_holds() {
  {
    std::lock_guard lock(impl_->mutex);
    // Cleared under the lock, notified after it is released.
    impl_->held_prefixes.clear();
  }
  impl_->released.notify_all();
}

void FakeService::stream_bodies_of(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  // Applies to requests whose handling starts after this call.
  impl_->streamed_paths.insert(path);
}

void FakeService::read_bodies_at(const std::string& path, std::size_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  // 0 lifts the pace, also for bodies already being read.
  impl_->read_rates[path] = bytes_per_second;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock.
  return impl_->requests;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

RecordedRequest FakeService::last() const {
  std::lock_guard lock(impl_->mutex);
  // An empty RecordedRequest when nothing has been recorded.
  if (impl_->requests.empty()) return {};
  return impl_->requests.back();
}

void FakeService::clear() {
  std::lock_guard lock(impl_->mutex);
  // Only the records; rules, holds and rates stay.
  impl_->requests.clear();
}

bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts records since the last clear; returns false if fewer than n arrived within the timeout.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace pt::test
