// HTTP requests on libcurl: one multi handle per event loop drives every transfer, each call
// an easy handle with a fresh connection of its own, paths sent as built. Ordinary calls have
// a total time-out; file transfers instead fail when they stall or their answer does not come.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace pt {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Which replies have their body read. A body that is not read is not waited for.
// NotOnAuthFailure reads every body but that of a 401 or 403.
enum class BodyRead { Always, OnSuccess, OnFailure, NotOnAuthFailure, Never };

// A file part of a multipart/form-data body, streamed: `read` fills up to `max` bytes and
// returns how many it wrote, or -1 to abort the request. Exactly `size` bytes must come.
struct MultipartFile {
  std::string field_name;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::function<long long(char* buf, std::size_t max)> read;
  // Where `read` runs: on the event loop when unset; given a blocking pool, one piece at a time
  // there, ahead of the connection, which waits (paused) only while a piece is late. `read`
  // must then own everything it uses: it may outlive the request by one piece.
  std::optional<asio::any_io_executor> read_on;
};

// The limits of a file transfer, which may take as long as it keeps moving: it fails when
// fewer than `min_bytes_per_s` move for `stall_ms` (connecting included), or when no answer
// begins within `answer_wait_ms` of the request's last byte.
struct TransferLimits {
  long stall_ms = 30'000;
  long min_bytes_per_s = 1024;
  long answer_wait_ms = 120'000;
};

// How a request reaches the service: the proxy it goes through, if any ("" goes straight),
// and, for tests only, a file of certificates trusted in place of the system's.
struct Route {
  std::string proxy;
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order; an empty value sends "Name:" to drop a default
  std::optional<std::string> body;
  std::optional<MultipartFile> multipart;
  long timeout_ms = 0;                     // total, from connecting to the end of the body; 0 is none
  std::optional<TransferLimits> transfer;  // a file transfer's limits (with no total time-out)
  Route route;
  BodyRead read_body = BodyRead::Always;
  std::size_t max_body_bytes = 64u * 1024u * 1024u;  // when no sink is given
  // Receives the body instead of memory (downloads); return false to abort.
  std::function<bool(const char* data, std::size_t len)> body_sink;
  // Where `body_sink` runs: on the event loop when unset; given a blocking pool, there, piece by
  // piece in order, while the transfer stops taking more whenever a few pieces wait for it, and
  // the request ends only once the sink has had everything. `body_sink` must then own what it uses.
  std::optional<asio::any_io_executor> sink_on;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
  bool body_read = false;  // the body arrived whole (false also when it was not asked for)
  std::string body_error;  // why a body that was asked for did not arrive whole
};

// The HTTP layer's one-line description of a failure: its cause in a user's words, then the
// kind of failure and the URL, e.g. "the connection to 127.0.0.1:1 was refused (error sending
// request for url (http://127.0.0.1:1/desktop/agents))". A URL that cannot be used is only
// "builder error".
struct HttpError {
  std::string description;
};

using HttpResult = std::variant<HttpResponse, HttpError>;

// Sends on the event loop the calling coroutine runs on; no thread waits for the reply.
// The callbacks of `request` (body sink, and the file part unless it names a pool) run on that loop.
asio::awaitable<HttpResult> http_send(HttpRequest request);

// The proxy that the environment names for `url` as libcurl reads it (https_proxy or
// HTTPS_PROXY, http_proxy for http, then all_proxy or ALL_PROXY), unless no_proxy or NO_PROXY
// names its host: "" when the request goes straight.
std::string proxy_for(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                      const std::string& url);
// Whether a no_proxy list (names and domains, IP addresses and CIDR ranges, "*" for all)
// names `host`.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// Whether a reply with this status has its body read under `rule`.
bool reads_body(BodyRead rule, long status);

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

// A header value may hold no control character but tab.
bool is_valid_header_value(std::string_view v);

// Process-wide libcurl set-up; call once before any thread sends.
void http_global_init();

}  // namespace pt
