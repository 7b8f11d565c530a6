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
// Uploads and downloads: no total; under 1 KiB/s for 30 s, or no answer 120 s after the last byte.
inline constexpr TransferLimits kTransferLimits{};

// For tests only: a file of certificates that requests trust in place of the system's.
inline constexpr const char* kTestCaFileVariable = "PLUMTRAX_TEST_CA_FILE";
// For tests only: a number by which the file transfers' times are divided.
inline constexpr const char* kTestTransferDivisorVariable = "PLUMTRAX_TEST_TRANSFER_DIVISOR";

// How a request to `url` goes: the environment's proxy for it, and the tests' CA file when set.
Route route_for(const Environment& e, const std::string& url);
// The file transfers' limits, divided by PLUMTRAX_TEST_TRANSFER_DIVISOR when a test sets it.
TransferLimits transfer_limits(const Environment& e);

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
  // A file transfer (a request or client with transfer limits) has no total time-out. The
  // request goes through the proxy the environment names, when one was given.
  asio::awaitable<HttpResult> send(HttpRequest request) const;

  // The environment that chooses each request's route.
  void use_environment(const Environment& e) { environment_ = e; }
  // Makes every request a file transfer with these limits.
  void use_transfer_limits(TransferLimits limits) { transfer_ = limits; }

  const std::vector<HttpHeader>& default_headers() const { return default_headers_; }
  long timeout_ms() const { return timeout_ms_; }

 private:
  std::vector<HttpHeader> default_headers_;
  long timeout_ms_ = 0;
  long timeout_override_ms_ = 0;
  std::optional<Environment> environment_;
  std::optional<TransferLimits> transfer_;
};

HttpClient client(const std::optional<std::string>& token, const TestHooks& hooks);
HttpClient client_long(const std::optional<std::string>& token, const TestHooks& hooks);
// No default headers: the sign-in's requests, with a total time-out (0 for none).
HttpClient plain_client(const TestHooks& hooks, long timeout_ms);
// No default headers, the file transfers' limits: uploads.
HttpClient transfer_client(const TestHooks& hooks);

// A request's time-out as sent: the hooks' override when both are set (0 is no time-out).
long effective_timeout_ms(long override_ms, long requested_ms);

}  // namespace pt
