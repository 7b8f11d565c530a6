#include "core/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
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

// A piece buffer: as large as the file needs, up to kPieceBytes, and left unfilled, since a
// read writes it before anything reads it.
using PieceBuffer = std::unique_ptr<char[]>;

// A file part's reader and the piece it fills; shared with the pool job that reads it, which
// alone touches `data` and `got` until its arrival is posted back to the loop.
struct PieceReader {
  std::function<long long(char* buf, std::size_t max)> read;
  PieceBuffer data;
  long long got = 0;
};

// A body sink that runs on a pool (HttpRequest::sink_on), and the piece it is writing; shared with
// the pool job, which alone touches `writing` and `ok` until its end is posted back to the loop.
struct SinkWriter {
  std::function<bool(const char* data, std::size_t len)> sink;
  std::string writing;
  bool ok = true;
};

// What a pool's sink may have waiting before the transfer stops taking more.
constexpr std::size_t kSinkBacklogBytes = 1024 * 1024;

// One call in flight: its request, its easy handle and what has arrived of the reply.
struct Transfer {
  explicit Transfer(asio::io_context& io_context, HttpRequest r)
      : io(io_context), request(std::move(r)), done(io_context), watchdog(io_context) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  ~Transfer() { release_handle(); }
  void release_handle() {
    watchdog.cancel();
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
  std::string head_location;
  bool redirected = false;       // a redirect's head was read and is being followed
  std::string refused_redirect;  // why a redirect was not followed, when one was refused
  bool final_head_done = false;  // the final reply's headers are complete
  bool stopped_after_head = false;
  bool body_too_large = false;
  bool sink_refused = false;
  std::uint64_t multipart_sent = 0;
  char curl_error[CURL_ERROR_SIZE] = {};

  // A file transfer's watch (HttpRequest::transfer), on the loop.
  using Clock = std::chrono::steady_clock;
  asio::steady_timer watchdog;
  std::uint64_t moved = 0;       // bytes seen moving either way, redirects included
  std::uint64_t last_count = 0;  // what the counters said at the last look
  Clock::time_point window_start{};
  std::uint64_t window_moved = 0;
  std::optional<Clock::time_point> sent_at;  // when the whole request was out
  curl_off_t header_bytes_when_sent = 0;

  // A file part read on a pool (MultipartFile::read_on), one piece ahead: curl takes from
  // `piece` while the reader fills its own buffer with the next. Touched on the loop only.
  std::shared_ptr<PieceReader> reader;
  PieceBuffer piece;
  std::size_t piece_capacity = 0;            // of `piece` and of the reader's buffer
  std::size_t piece_pos = 0, piece_len = 0;  // what of `piece` is not handed out yet
  std::uint64_t delivered = 0;               // bytes the reader has given so far
  bool piece_reading = false;
  bool next_ready = false;  // the reader's buffer holds the next piece
  bool paused = false;      // curl waits for a piece
  bool read_failed = false;

  // A body sink on a pool: what arrived while it wrote, and whether curl waits for it.
  std::shared_ptr<SinkWriter> writer;
  std::string arrived;
  bool sink_busy = false;
  bool sink_failed = false;
  bool receive_paused = false;
  bool ended = false;  // curl is done; the call resumes once the sink has had everything
};

void piece_arrived(Transfer& t);

// Asks the pool for the next piece, unless one is on its way or waiting.
void read_next_piece(Transfer& t) {
  const MultipartFile& part = *t.request.multipart;
  if (t.piece_reading || t.next_ready || t.read_failed || t.delivered >= part.size) return;
  t.piece_reading = true;
  const std::uint64_t left = part.size - t.delivered;
  const std::size_t n = left < t.piece_capacity ? static_cast<std::size_t>(left) : t.piece_capacity;
  asio::post(*part.read_on, [reader = t.reader, weak = t.self, &io = t.io, n] {
    reader->got = reader->read(reader->data.get(), n);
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

void sink_done(Transfer& t);

// Hands what arrived to the pool's sink, unless it is busy with the piece before.
void write_next(Transfer& t) {
  if (t.sink_busy || t.sink_failed || t.arrived.empty()) return;
  t.sink_busy = true;
  std::swap(t.writer->writing, t.arrived);
  t.arrived.clear();
  asio::post(*t.request.sink_on, [writer = t.writer, weak = t.self, &io = t.io]() mutable {
    writer->ok = writer->sink(writer->writing.data(), writer->writing.size());
    // Let go before the loop hears of it: what the sink owns (a download's files) may have no
    // other owner left once the call has its answer, and goes here, not after the answer.
    writer.reset();
    asio::post(io, [weak] {
      if (auto t = weak.lock()) sink_done(*t);
    });
  });
}

// The end of a call whose sink is on a pool waits for the sink.
void resume_if_written(Transfer& t) {
  if (!t.ended || t.sink_busy || (!t.arrived.empty() && !t.sink_failed)) return;
  if (auto* r = std::get_if<HttpResponse>(&t.result); r && t.sink_failed) {
    r->body.clear();
    r->body_read = false;
  }
  t.finished = true;
  t.done.cancel();
}

void sink_done(Transfer& t) {
  t.sink_busy = false;
  if (!t.writer->ok) {
    t.sink_failed = true;
    t.sink_refused = true;
  }
  write_next(t);
  if (t.receive_paused && t.handle && t.arrived.size() < kSinkBacklogBytes) {
    t.receive_paused = false;
    curl_easy_pause(t.handle, CURLPAUSE_CONT);  // may hand over at once what it kept
  }
  resume_if_written(t);
}

// A part of a parsed URL; "" when it has none.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

std::string scheme_of(CURLU* u) { return lower_ascii(url_part(u, CURLUPART_SCHEME)); }

// Why the redirect that a reply of `status` asks for must not be followed, or "": never from
// https to plain http, never a file upload (its stream cannot be sent again, and a file goes
// only where it was asked to go), and never a request with content turned into a GET (what
// 301, 302 and 303 do to it); 307 and 308 send a request again as it was.
std::string redirect_refusal(Transfer& t, long status) {
  char* current = nullptr;
  curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || !current || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return {};
  const std::string from = scheme_of(u.get());
  if (curl_url_set(u.get(), CURLUPART_URL, t.head_location.c_str(), 0) != CURLUE_OK) return {};
  const std::string target = url_part(u.get(), CURLUPART_URL);
  const std::string to = scheme_of(u.get());
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  if (from == "https" && to == "http")
    return "the service redirected to plain http, which is refused: " + target + code;
  if (t.request.multipart) return "the service redirected the upload to " + target + code + "; the file was not sent";
  const std::string& m = t.request.method;
  if (m != "GET" && m != "HEAD" && (status == 301 || status == 302 || status == 303))
    return "the service redirected the request to " + target + code +
           ", where it would arrive without its content; it was not sent";
  return {};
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
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->head_location = std::string(v);
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long s = t->head_status;
    if (s >= 100 && s < 200) return len;  // interim reply
    if (s >= 300 && s < 400 && t->head_has_location) {
      t->refused_redirect = redirect_refusal(*t, s);
      if (!t->refused_redirect.empty()) return 0;  // ends the transfer before anything goes there
      t->redirected = true;                        // being followed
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
  if (t->writer) {
    // A failed write ends the transfer the next time it brings something.
    if (t->sink_failed) return 0;
    if (t->arrived.size() >= kSinkBacklogBytes) {
      t->receive_paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same data comes again once resumed
    }
    t->arrived.append(data, len);
    write_next(*t);
    return len;
  }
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
    std::memcpy(buf, t->piece.get() + t->piece_pos, k);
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

// Host and port of a URL as a user writes them ("127.0.0.1:1", "app.example"), never with
// the user name or password it may hold.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "the host";
  std::string out = url_part(u.get(), CURLUPART_HOST);
  if (out.empty()) out = "the host";
  if (const std::string port = url_part(u.get(), CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out;
}

// The URL without its query and fragment, for the log.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string seconds_text(long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

std::string rate_text(long bytes_per_s) {
  if (bytes_per_s % 1024 == 0) return std::to_string(bytes_per_s / 1024) + " KiB/s";
  return std::to_string(bytes_per_s) + " bytes/s";
}

// OpenSSL's verification results that libcurl reports (X509_V_ERR_*).
constexpr long kCertNotYetValid = 9, kCertExpired = 10, kSelfSigned = 18, kSelfSignedInChain = 19, kNoLocalIssuer = 20,
               kNoIssuer = 2, kCannotVerifyLeaf = 21, kHostnameMismatch = 62;

// The cause of a failed transfer in words a user can act on.
std::string cause_of(Transfer& t, CURLcode rc) {
  CURL* c = t.handle;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string host = host_of(effective ? effective : t.request.url);
  const bool via_proxy = !t.request.route.proxy.empty();
  const std::string proxy = via_proxy ? "the proxy " + host_of(t.request.route.proxy) : std::string();
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (via_proxy && connect_code == 407) return proxy + " needs a user name and password (HTTP 407)";
  if (via_proxy && connect_code >= 500)
    return proxy + " could not reach " + host + " (HTTP " + std::to_string(connect_code) + ")";
  if (via_proxy && connect_code >= 300)
    return proxy + " refused the connection to " + host + " (HTTP " + std::to_string(connect_code) + ")";
  const long total_ms = t.request.transfer ? t.request.transfer->stall_ms : t.request.timeout_ms;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "could not resolve the host " + host;
    case CURLE_COULDNT_RESOLVE_PROXY: return "could not resolve the host of " + proxy;
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      const std::string who = via_proxy ? proxy : host;
      if (os_errno == ECONNREFUSED) return "the connection to " + who + " was refused";
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return who + " cannot be reached from this network";
      return "could not connect to " + who;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t looked_up = 0, connected = 0;
      curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      const std::string who = via_proxy ? proxy : host;
      const std::string limit = seconds_text(total_ms);
      if (looked_up == 0 && connected == 0)
        return "timed out: the name of " + who + " was not resolved within " + limit;
      if (connected == 0) return "timed out: " + who + " did not take the connection within " + limit;
      return "timed out: " + host + " did not answer within " + limit;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
      const std::string cert = "the certificate of " + host;
      // libcurl checks the name itself once the chain is good, and says so only in its text.
      if (verify == 0 || verify == kHostnameMismatch || std::strstr(t.curl_error, "subject name") ||
          std::strstr(t.curl_error, "host name"))
        return cert + " is for another name";
      switch (verify) {
        case kCertExpired: return cert + " has expired";
        case kCertNotYetValid: return cert + " is not valid yet (is the computer's clock right?)";
        case kSelfSigned:
        case kSelfSignedInChain: return cert + " is not trusted: it is self-signed";
        case kNoLocalIssuer:
        case kNoIssuer:
        case kCannotVerifyLeaf: return cert + " is not trusted: its issuer is not a trusted authority";
        default: return cert + " is not trusted (" + std::string(t.curl_error) + ")";
      }
    }
    case CURLE_SSL_CONNECT_ERROR: return "could not make a secure connection to " + host;
    case CURLE_SSL_CACERT_BADFILE: return "the trusted certificates could not be read";
    case CURLE_GOT_NOTHING: return host + " closed the connection without answering";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return "the connection to " + host + " broke off";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      if (t.redirected) return "the service redirected to an address that cannot be used";
      return std::string(curl_easy_strerror(rc));
    default: return std::string(curl_easy_strerror(rc));
  }
}

// What a failed transfer is told as: its cause, then the kind of failure and the URL.
std::string failure_text(const std::string& cause, std::string_view kind, const std::string& url) {
  return cause + " (" + for_url(kind, url) + ")";
}

void log_failure(Transfer& t, const std::string& cause, const char* curl_text) {
  std::string detail = curl_text;
  if (t.curl_error[0]) detail += std::string(": ") + t.curl_error;
  logger().warn("{} {} failed: {} (libcurl: {})", escape_for_log(t.request.method),
                escape_for_log(without_query(t.request.url)), escape_for_log(cause), escape_for_log(detail));
}

// The answer of a finished transfer.
HttpResult outcome_of(Transfer& t, CURLcode rc) {
  const std::string& url = t.request.url;
  char* ct = nullptr;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.response.content_type = ct;
  const bool via_proxy = !t.request.route.proxy.empty();
  if (rc == CURLE_OK && !t.final_head_done) {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
  }
  // A 407 is a proxy's: the service was never reached.
  if ((rc == CURLE_OK || t.final_head_done) && via_proxy && t.response.status == 407) {
    std::string cause = "the proxy " + host_of(t.request.route.proxy) + " needs a user name and password (HTTP 407)";
    log_failure(t, cause, "HTTP 407 from the proxy");
    return HttpError{failure_text(cause, "error sending request", url)};
  }
  if (rc == CURLE_OK) {
    if (t.response.status == 0) return HttpError{for_url("error sending request", url)};
    t.response.body_read = true;
    return std::move(t.response);
  }
  if (t.stopped_after_head) return std::move(t.response);  // body deliberately not read
  if (!t.refused_redirect.empty()) {
    log_failure(t, t.refused_redirect, "redirect not followed");
    return HttpError{failure_text(t.refused_redirect, "error following redirect", url)};
  }
  const std::string cause = cause_of(t, rc);
  log_failure(t, cause, curl_easy_strerror(rc));
  if (!t.final_head_done) {
    // A redirect that leads nowhere a request can go: too many, another scheme, a bad address.
    const bool redirect_refused = rc == CURLE_TOO_MANY_REDIRECTS ||
                                  (t.redirected && (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT));
    return HttpError{failure_text(cause, redirect_refused ? "error following redirect" : "error sending request", url)};
  }
  // The head arrived; the body broke off, timed out, overflowed or was refused by the sink.
  t.response.body.clear();
  t.response.body_read = false;
  t.response.body_error = cause;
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
  // An https service is never followed to plain http (the header callback says why).
  const bool secure = starts_with_ascii_ci(request.url, "https:");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.curl_error);
  // The proxy is the one chosen for this URL, none when empty; libcurl reads no variable itself.
  curl_easy_setopt(c, CURLOPT_PROXY, request.route.proxy.c_str());
  // A proxy's own reply to CONNECT is never taken for the service's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!request.route.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.route.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, request.route.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (request.transfer) {
    // No total: connecting is held to the stall window, the rest to the watchdog.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.transfer->stall_ms);
  } else if (request.timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  }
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
    if (t->request.transfer) {
      t->window_start = Transfer::Clock::now();
      watch(t);
    }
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

  // A file transfer's watchdog: looks at its counters a few times per window and ends it when
  // it stalls, or when its answer is late.
  void watch(const std::shared_ptr<Transfer>& t) {
    const TransferLimits& limits = *t->request.transfer;
    const long tick = std::clamp(std::min(limits.stall_ms, limits.answer_wait_ms) / 20, 20L, 1000L);
    t->watchdog.expires_after(std::chrono::milliseconds(tick));
    t->watchdog.async_wait([this, weak = std::weak_ptr<Transfer>(t)](const std::error_code& ec) {
      auto t = weak.lock();
      if (ec || !t || closed_ || !t->handle || t->finished) return;
      std::string cause = limit_passed(*t);
      if (cause.empty())
        watch(t);
      else
        abort_transfer(t, cause);
    });
  }

  // The limit a file transfer has passed, or "".
  static std::string limit_passed(Transfer& t) {
    const TransferLimits& limits = *t.request.transfer;
    CURL* c = t.handle;
    curl_off_t up = 0, down = 0, up_total = -1, begun = 0;
    long header_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &up_total);
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &begun);
    curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &header_bytes);
    const auto now = Transfer::Clock::now();
    const std::uint64_t count = static_cast<std::uint64_t>(up + down + header_bytes);
    // The upload counter starts again on a redirect: only growth counts as movement.
    if (count > t.last_count) t.moved += count - t.last_count;
    t.last_count = count;
    // Connecting has its own limit (the stall window); the watch starts with the request.
    if (begun == 0 && !t.sent_at) {
      t.window_start = now;
      t.window_moved = t.moved;
      return {};
    }
    const bool sent = up_total <= 0 || up >= up_total;
    if (!sent) {
      t.sent_at.reset();
    } else if (!t.sent_at) {
      t.sent_at = now;
      t.header_bytes_when_sent = header_bytes;
    }
    if (sent && header_bytes == t.header_bytes_when_sent && down == 0) {
      // Waiting for the service to answer the request it has whole.
      if (now - *t.sent_at >= std::chrono::milliseconds(limits.answer_wait_ms))
        return "timed out: no answer came within " + seconds_text(limits.answer_wait_ms) +
               " of sending the whole request";
      t.window_start = now;
      t.window_moved = t.moved;
      return {};
    }
    const std::uint64_t floor = static_cast<std::uint64_t>(limits.min_bytes_per_s) * limits.stall_ms / 1000;
    if (t.moved - t.window_moved >= floor) {
      t.window_start = now;
      t.window_moved = t.moved;
    } else if (now - t.window_start >= std::chrono::milliseconds(limits.stall_ms)) {
      return "the transfer stalled: under " + rate_text(limits.min_bytes_per_s) + " for " +
             seconds_text(limits.stall_ms);
    }
    return {};
  }

  // Ends a transfer that passed a limit, from the loop (never inside a libcurl callback).
  void abort_transfer(const std::shared_ptr<Transfer>& t, const std::string& cause) {
    auto it = transfers_.find(t->handle);
    if (it == transfers_.end()) return;
    curl_multi_remove_handle(multi_, t->handle);
    transfers_.erase(it);
    log_failure(*t, cause, "stopped by the transfer's limits");
    if (t->final_head_done) {
      t->response.body.clear();
      t->response.body_read = false;
      t->response.body_error = cause;
      t->result = std::move(t->response);
    } else {
      t->result = HttpError{failure_text(cause, "error sending request", t->request.url)};
    }
    t->release_handle();
    if (t->writer) {
      // Nothing more is written, but the write under way ends before the call answers.
      t->arrived.clear();
      t->ended = true;
      resume_if_written(*t);
      return;
    }
    t->finished = true;
    t->done.cancel();
  }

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
      if (t->writer) {
        t->ended = true;
        resume_if_written(*t);  // now, or once the sink has had everything
        continue;
      }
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

namespace {

// An IP address's bytes (4 or 16), or none when `text` is not one.
std::optional<std::vector<unsigned char>> ip_bytes(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

bool in_range(const std::vector<unsigned char>& ip, const std::vector<unsigned char>& net, unsigned bits) {
  if (ip.size() != net.size() || bits > ip.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, mask = 0x80u >> (i % 8);
    if ((ip[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

bool bypasses_proxy(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower_ascii(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto ip = ip_bytes(host);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = lower_ascii(no_proxy.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip) {
      const auto slash = entry.find('/');
      const auto net = ip_bytes(entry.substr(0, slash));
      if (!net) continue;
      // The length as libcurl reads it, its leading digits ("8x" is 8); none, or 0, matches nothing.
      const long bits = slash == std::string::npos ? static_cast<long>(net->size() * 8)
                                                   : std::strtol(entry.c_str() + slash + 1, nullptr, 10);
      if (bits > 0 && in_range(*ip, *net, static_cast<unsigned>(bits))) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string proxy_for(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                      const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = scheme_of(u.get());
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      auto v = getenv(n);
      if (v && !v->empty()) return *v;
    }
    return {};
  };
  if (bypasses_proxy(first({"no_proxy", "NO_PROXY"}), host)) return {};
  // As libcurl: only the lower-case http_proxy, since a CGI program's HTTP_PROXY comes from a
  // request's Proxy header.
  std::string proxy = scheme == "http" ? first({"http_proxy"}) : first({"https_proxy", "HTTPS_PROXY"});
  if (proxy.empty()) proxy = first({"all_proxy", "ALL_PROXY"});
  return proxy;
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
    const std::uint64_t size = transfer->request.multipart->size;
    transfer->piece_capacity = size < kPieceBytes ? static_cast<std::size_t>(size > 0 ? size : 1) : kPieceBytes;
    transfer->reader->data = std::make_unique_for_overwrite<char[]>(transfer->piece_capacity);
    transfer->piece = std::make_unique_for_overwrite<char[]>(transfer->piece_capacity);
    read_next_piece(*transfer);  // the first piece is read while the connection is made
  }
  if (transfer->request.body_sink && transfer->request.sink_on) {
    transfer->writer = std::make_shared<SinkWriter>();
    transfer->writer->sink = transfer->request.body_sink;
  }
  if (!asio::use_service<CurlMulti>(io).start(transfer))
    co_return HttpError{for_url("error sending request", transfer->request.url)};
  std::error_code ec;
  if (!transfer->finished) co_await transfer->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::move(transfer->result);
}

}  // namespace pt
