#include "core/http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace pt {
namespace {

std::string for_url(std::string_view what, const std::string& url) {
  std::string s(what);
  s += " for url (";
  s += url;
  s += ')';
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Size of the pieces in which a file part is read off the loop.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A file part's reader and the piece it fills; shared with the pool job that reads it, which
// alone touches `data` and `got` until its arrival is posted back to the loop.
struct PieceReader {
  std::function<long long(char* buf, std::size_t max)> read;
  std::vector<char> data;
  long long got = 0;
};

// One call in flight: its request, its easy handle and what has arrived of the reply.
struct Transfer {
  explicit Transfer(asio::io_context& io_context, HttpRequest r)
      : io(io_context), request(std::move(r)), done(io_context) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  ~Transfer() { release_handle(); }
  void release_handle() {
    if (handle) curl_easy_cleanup(handle);
    handle = nullptr;
    mime.reset();  // after the handle that points at it
    headers.reset();
  }

  asio::io_context& io;
  std::weak_ptr<Transfer> self;
  HttpRequest request;
  CURL* handle = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  asio::steady_timer done;  // cancelled when the transfer ends: that wakes the waiting call
  bool finished = false;
  HttpResult result = HttpError{};

  HttpResponse response;
  long head_status = 0;  // status line of the reply whose headers are arriving
  bool head_has_location = false;
  bool redirected = false;       // a redirect's head was read and is being followed
  bool final_head_done = false;  // the final reply's headers are complete
  bool stopped_after_head = false;
  bool body_too_large = false;
  bool sink_refused = false;
  std::uint64_t multipart_sent = 0;

  // A file part read on a pool (MultipartFile::read_on), one piece ahead: curl takes from
  // `piece` while the reader fills its own buffer with the next. Touched on the loop only.
  std::shared_ptr<PieceReader> reader;
  std::vector<char> piece;
  std::size_t piece_pos = 0, piece_len = 0;  // what of `piece` is not handed out yet
  std::uint64_t delivered = 0;               // bytes the reader has given so far
  bool piece_reading = false;
  bool next_ready = false;  // the reader's buffer holds the next piece
  bool paused = false;      // curl waits for a piece
  bool read_failed = false;
};

void piece_arrived(Transfer& t);

// Asks the pool for the next piece, unless one is on its way or waiting.
void read_next_piece(Transfer& t) {
  const MultipartFile& part = *t.request.multipart;
  if (t.piece_reading || t.next_ready || t.read_failed || t.delivered >= part.size) return;
  t.piece_reading = true;
  const std::uint64_t left = part.size - t.delivered;
  const std::size_t n = left < kPieceBytes ? static_cast<std::size_t>(left) : kPieceBytes;
  asio::post(*part.read_on, [reader = t.reader, weak = t.self, &io = t.io, n] {
    reader->got = reader->read(reader->data.data(), n);
    asio::post(io, [weak] {
      if (auto t = weak.lock()) piece_arrived(*t);
    });
  });
}

// Once curl has taken all of the current piece: the waiting one becomes current, and the
// reader starts on the one after.
void take_next_piece(Transfer& t) {
  if (t.piece_pos < t.piece_len || !t.next_ready) return;
  std::swap(t.piece, t.reader->data);
  t.piece_pos = 0;
  t.piece_len = static_cast<std::size_t>(t.reader->got);
  t.next_ready = false;
  read_next_piece(t);
}

void piece_arrived(Transfer& t) {
  t.piece_reading = false;
  if (t.reader->got <= 0) {
    t.read_failed = true;
  } else {
    t.delivered += static_cast<std::uint64_t>(t.reader->got);
    t.next_ready = true;
    take_next_piece(t);
  }
  if (t.paused && t.handle) {
    t.paused = false;
    // A pause asked for after the multipart reader had already taken some bytes in the same
    // fill is kept by the reader and takes effect only at its next fill, which may come after
    // this arrival: pausing first makes the resume a real change, which also clears the
    // reader's kept pause. Curl asks again through its timer.
    curl_easy_pause(t.handle, CURLPAUSE_SEND);
    curl_easy_pause(t.handle, CURLPAUSE_CONT);
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (starts_with_ascii_ci(line, "http/")) {
    t->head_status = 0;
    t->head_has_location = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->head_status = code;
    }
    return len;
  }
  if (starts_with_ascii_ci(line, "location:")) {
    t->head_has_location = true;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long s = t->head_status;
    if (s >= 100 && s < 200) return len;  // interim reply
    if (s >= 300 && s < 400 && t->head_has_location) {
      t->redirected = true;  // being followed
      return len;
    }
    t->final_head_done = true;
    t->response.status = s;
    if (!reads_body(t->request.read_body, s)) {
      t->stopped_after_head = true;
      return 0;  // ends the transfer: the body is not waited for
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->request.body_sink) {
    if (!t->request.body_sink(data, len)) {
      t->sink_refused = true;
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > t->request.max_body_bytes) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t on_multipart_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const MultipartFile& part = *t->request.multipart;
  std::uint64_t left = part.size - t->multipart_sent;
  std::size_t want = size * n;
  if (left < want) want = static_cast<std::size_t>(left);
  if (want == 0) return 0;
  if (t->reader) {
    take_next_piece(*t);
    if (t->piece_pos == t->piece_len) {
      if (t->read_failed) return CURL_READFUNC_ABORT;
      read_next_piece(*t);
      t->paused = true;
      return CURL_READFUNC_PAUSE;
    }
    std::size_t k = std::min(want, t->piece_len - t->piece_pos);
    std::memcpy(buf, t->piece.data() + t->piece_pos, k);
    t->piece_pos += k;
    t->multipart_sent += k;
    return k;
  }
  long long got = part.read(buf, want);
  // The file ended early or failed: never send a body shorter than declared.
  if (got <= 0) return CURL_READFUNC_ABORT;
  t->multipart_sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// The answer of a finished transfer.
HttpResult outcome_of(Transfer& t, CURLcode rc) {
  const std::string& url = t.request.url;
  char* ct = nullptr;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.response.content_type = ct;
  if (rc == CURLE_OK) {
    if (!t.final_head_done) {
      long code = 0;
      curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
      t.response.status = code;
    }
    if (t.response.status == 0) return HttpError{for_url("error sending request", url)};
    t.response.body_read = true;
    return std::move(t.response);
  }
  if (t.stopped_after_head) return std::move(t.response);  // body deliberately not read
  if (!t.final_head_done) {
    // A redirect that leads nowhere a request can go: too many, another scheme, a bad address.
    const bool redirect_refused = rc == CURLE_TOO_MANY_REDIRECTS ||
                                  (t.redirected && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT));
    return HttpError{for_url(redirect_refused ? "error following redirect" : "error sending request", url)};
  }
  // The head arrived; the body broke off, timed out, overflowed or was refused by the sink.
  t.response.body.clear();
  t.response.body_read = false;
  return std::move(t.response);
}

// Sets up the easy handle of a transfer; false when libcurl cannot make one.
bool prepare(Transfer& t) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  t.handle = c;
  const HttpRequest& request = t.request;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Every call opens a connection of its own and leaves none behind.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // A quit must not wait for a name look-up still running.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
    if (next) {
      (void)t.headers.release();
      t.headers.reset(next);
    }
  };
  for (const auto& h : request.headers) {
    // "Name;" sends an empty value; "Name:" would remove curl's own header instead.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }

  const std::string& m = request.method;
  if (request.multipart) {
    const MultipartFile& mp = *request.multipart;
    t.mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(t.mime.get());
    curl_mime_name(part, mp.field_name.c_str());
    curl_mime_filename(part, mp.filename.c_str());
    curl_mime_type(part, mp.content_type.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(mp.size), on_multipart_read, nullptr, nullptr, &t);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, t.mime.get());
    add_header("Expect:");  // no 100-continue round trip before large bodies
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An explicit zero length: some servers read a bodiless PUT until the connection closes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (t.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  return true;
}

// The refusal of a request that must not leave, or none.
std::optional<HttpError> refusal_of(const HttpRequest& request) {
  const std::string& url = request.url;
  // libcurl reads the URL as a C string: one holding a NUL would leave cut short, as
  // another URL than the one built and checked.
  if (url.find('\0') != std::string::npos) return HttpError{"builder error"};
  // A URL that curl's parser refuses (empty, relative, malformed) never leaves.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return HttpError{"builder error"};
  char* scheme = nullptr;
  bool web = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    curl_free(scheme);
  }
  if (!web) return HttpError{for_url("builder error", url)};
  for (const auto& h : request.headers) {
    if (!is_valid_header_value(h.value) || h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos)
      return HttpError{for_url("builder error", url)};
  }
  return std::nullopt;
}

// The loop's side of libcurl's multi interface: sockets and the time-out timer are waited for
// on the event loop, and every call in flight is a transfer of the one multi handle.
class CurlMulti : public asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static asio::execution_context::id id;

  explicit CurlMulti(asio::execution_context& context)
      : asio::execution_context::service(context),
        io_(static_cast<asio::io_context&>(context)),
        timer_(io_),
        multi_(curl_multi_init()) {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // One connection per call: no multiplexing of calls over a shared connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  }
  ~CurlMulti() override { close_all(); }

  // Adds a transfer; called on the loop.
  bool start(std::shared_ptr<Transfer> t) {
    if (!multi_ || closed_) return false;
    curl_easy_setopt(t->handle, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(t->handle, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi_, t->handle) != CURLM_OK) return false;
    transfers_.emplace(t->handle, std::move(t));
    // A new transfer is due at once: it starts connecting now, not a loop round later.
    run_if_due();
    return true;
  }

 private:
  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    bool waiting_in = false, waiting_out = false;
    bool gone = false;
  };

  // Called when the loop is destroyed: every transfer still running is dropped unsent.
  void shutdown() override { close_all(); }
  void close_all() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    for (auto& [handle, t] : transfers_) {
      if (multi_) curl_multi_remove_handle(multi_, handle);
      t->release_handle();
    }
    transfers_.clear();
    for (auto& [fd, w] : watches_) forget(*w);
    watches_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    close_now();
  }

  static void forget(Watch& w) {
    w.gone = true;
    (void)w.descriptor.release();  // libcurl owns the socket and closes it
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->drop_watch(s);
      return 0;
    }
    auto& w = self->watches_[s];
    if (!w) {
      w = std::make_shared<Watch>(self->io_);
      w->fd = s;
      std::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        self->watches_.erase(s);
        return -1;
      }
    }
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->arm(w);
    return 0;
  }

  static int on_close_socket(void* userp, curl_socket_t s) {
    auto* self = static_cast<CurlMulti*>(userp);
    self->drop_watch(s);
    if (self->closed_) return ::close(s);
    self->closing_.push_back(s);
    self->close_later();
    return 0;
  }

  // A finished call's connection is closed once its answer is on its way: the close wakes the
  // peer, which could otherwise take this processor before the answer leaves. Queued behind
  // what this round queued, so the waiting call resumes first.
  void close_later() {
    if (close_posted_) return;
    close_posted_ = true;
    asio::post(io_, [this] { asio::post(io_, [this] { close_now(); }); });
  }
  void close_now() {
    close_posted_ = false;
    for (curl_socket_t s : closing_) ::close(s);
    closing_.clear();
  }

  void drop_watch(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    forget(*it->second);
    watches_.erase(it);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (self->closed_) return 0;
    self->due_ = false;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // Due now: acted on as soon as curl has returned, without a timer's round through the
      // kernel. curl must not be called back from inside its own callback.
      self->timer_.cancel();
      self->due_ = true;
      if (!self->due_posted_) {
        self->due_posted_ = true;
        asio::post(self->io_, [self] {
          self->due_posted_ = false;
          self->run_if_due();
        });
      }
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](const std::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Runs curl's time-out action when it asked for one at once and has not had it yet.
  void run_if_due() {
    if (!due_ || closed_) return;
    due_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->waiting_in) wait(w, true);
    if ((w->want & CURL_POLL_OUT) && !w->waiting_out) wait(w, false);
  }

  void wait(const std::shared_ptr<Watch>& w, bool in) {
    (in ? w->waiting_in : w->waiting_out) = true;
    auto ready = [this, w, in](const std::error_code& ec) {
      (in ? w->waiting_in : w->waiting_out) = false;
      if (w->gone || closed_ || ec == asio::error::operation_aborted) return;
      const int bit = in ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w->want & bit)) return;  // no longer wanted
      act(w->fd, ec ? CURL_CSELECT_ERR : in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!w->gone) arm(w);
    };
    // The loop's readiness signal comes once per change: one that came while this direction
    // was not waited for is gone, so look once now.
    pollfd p{w->fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(io_, [ready] { ready(std::error_code()); });
      return;
    }
    w->descriptor.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write, ready);
  }

  void act(curl_socket_t s, int events) {
    if (closed_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    finish_done();
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* handle = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = transfers_.find(handle);
      curl_multi_remove_handle(multi_, handle);
      if (it == transfers_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      transfers_.erase(it);
      t->result = outcome_of(*t, rc);
      t->release_handle();
      t->finished = true;
      t->done.cancel();  // the waiting call resumes on its own, after this handler
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  bool due_ = false;         // curl asked for its time-out action at once
  bool due_posted_ = false;  // a handler that runs it is queued
  bool close_posted_ = false;
  std::vector<curl_socket_t> closing_;  // closed by curl, not yet by us
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

asio::execution_context::id CurlMulti::id;  // NOLINT(cert-err58-cpp): asio's service key, made of nothing

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool reads_body(BodyRead rule, long status) {
  switch (rule) {
    case BodyRead::Always: return true;
    case BodyRead::OnSuccess: return is_success_status(status);
    case BodyRead::OnFailure: return !is_success_status(status);
    case BodyRead::NotOnAuthFailure: return status != 401 && status != 403;
    case BodyRead::Never: return false;
  }
  return true;
}

asio::awaitable<HttpResult> http_send(HttpRequest request) {
  http_global_init();
  std::optional<HttpError> refused = refusal_of(request);
  if (refused) co_return std::move(*refused);
  // Transfers live on an event loop's multi handle; a coroutine on another kind of executor
  // (the blocking pool) has none, and is refused rather than sent on a loop it is not on.
  auto executor = co_await asio::this_coro::executor;
  // asio's target() does not check the type it is asked for (1.22), so the type is compared first.
  auto* on_loop = executor.target_type() == typeid(asio::io_context::executor_type)
                      ? executor.target<asio::io_context::executor_type>()
                      : nullptr;
  if (!on_loop) {
    logger().error("A request was sent off the event loop; refused: {}", escape_for_log(request.url));
    co_return HttpError{for_url("error sending request", request.url)};
  }
  auto& io = asio::query(*on_loop, asio::execution::context);
  auto transfer = std::make_shared<Transfer>(io, std::move(request));
  transfer->self = transfer;
  if (!prepare(*transfer)) co_return HttpError{for_url("builder error", transfer->request.url)};
  if (transfer->request.multipart && transfer->request.multipart->read_on) {
    transfer->reader = std::make_shared<PieceReader>();
    transfer->reader->read = transfer->request.multipart->read;
    transfer->reader->data.resize(kPieceBytes);
    transfer->piece.resize(kPieceBytes);
    read_next_piece(*transfer);  // the first piece is read while the connection is made
  }
  if (!asio::use_service<CurlMulti>(io).start(transfer))
    co_return HttpError{for_url("error sending request", transfer->request.url)};
  std::error_code ec;
  if (!transfer->finished) co_await transfer->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::move(transfer->result);
}

}  // namespace pt
