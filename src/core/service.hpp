// Service access: base URL, default headers and the per-call HTTP client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/test_hooks.hpp"

namespace pt {

inline constexpr long kClientTimeoutMs = 15'000;
inline constexpr long kClientLongTimeoutMs = 120'000;

// The service base URL, read afresh on every call; every trailing "/" removed.
std::string pt_base_url(const Environment& e);
// The base URL followed directly by `path`.
std::string api_url(const Environment& e, const std::string& path);
// "content-type" and "accept" application/json, and "authorization" when a token is given.
std::vector<HttpHeader> auth_headers(const std::optional<std::string>& token);

// A client for one command call: default headers and a total time-out per request.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(std::vector<HttpHeader> default_headers, long timeout_ms, long timeout_override_ms = 0)
      : default_headers_(std::move(default_headers)),
        timeout_ms_(timeout_ms),
        timeout_override_ms_(timeout_override_ms) {}

  // Sends `request` with the default headers (a request header of the same name replaces one)
  // and the client's time-out unless the request sets its own; an override replaces either.
  asio::awaitable<HttpResult> send(HttpRequest request) const;

  const std::vector<HttpHeader>& default_headers() const { return default_headers_; }
  long timeout_ms() const { return timeout_ms_; }

 private:
  std::vector<HttpHeader> default_headers_;
  long timeout_ms_ = 0;
  long timeout_override_ms_ = 0;
};

HttpClient client(const std::optional<std::string>& token, const TestHooks& hooks);
HttpClient client_long(const std::optional<std::string>& token, const TestHooks& hooks);

// A request's time-out as sent: the hooks' override when both are set (0 is no time-out).
long effective_timeout_ms(long override_ms, long requested_ms);

}  // namespace pt
