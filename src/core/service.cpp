/*
 * Builds the HTTP clients that command calls use, and the values they carry. The base URL comes
 * from the environment, the JSON headers carry an optional bearer token, and each URL gets a route
 * and, for transfers, limits. HttpClient::send merges the client's default headers with the
 * request's own, settles the time-out, attaches the environment's route and hands the request to
 * http_send. The four factory functions share make_client and differ only in their default
 * headers, total time-out and transfer limits.
 */
#include "core/service.hpp"

#include <charconv>
#include <system_error>

#include "core/env.hpp"
#include "core/utf8.hpp"

#ifndef PT_DEFAULT_SERVICE_ORIGIN
#define PT_DEFAULT_SERVICE_ORIGIN "https://app.plumtrax.ai"
#endif

namespace pt {
// A time-out of 0 stays 0, so an override never adds a limit to an unlimited request: override 500
// with requested 15000 gives 500, but with requested 0 it gives 0.
long effective_timeout_ms(long override_ms, long requested_ms) {
  return (override_ms > 0 && requested_ms > 0) ? override_ms : requested_ms;
}

// Each variable is skipped when it is unset or not valid UTF-8. Trailing slashes are stripped
// after the choice, so "x//" becomes "x" and "/" becomes empty.
std::string pt_base_url(const Environment& e) {
  std::string value;
  auto desktop = e.get("DESKTOP_PT_BASE_URL");
  if (desktop && is_valid_utf8(*desktop)) {
    value = *desktop;
  } else if (auto plain = e.get("PT_BASE_URL"); plain && is_valid_utf8(*plain)) {
    value = *plain;
  } else {
    value = PT_DEFAULT_SERVICE_ORIGIN;
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string api_url(const Environment& e, const std::string& path) { return pt_base_url(e) + path; }

std::vector<HttpHeader> auth_headers(const std::optional<std::string>& token) {
  std::vector<HttpHeader> h{{"content-type", "application/json"}, {"accept", "application/json"}};
  if (token) h.push_back({"authorization", "Bearer " + *token});
  return h;
}

Route route_for(const Environment& e, const std::string& url) {
  Route r;
  r.proxy = proxy_for(e.get, url);
  r.ca_file = e.get(kTestCaFileVariable).value_or("");
  return r;
}

TransferLimits transfer_limits(const Environment& e) {
  TransferLimits limits = kTransferLimits;
  long divisor = 0;
  // "4" divides both times by four. "4x", "-3", "0" and "1" all leave the limits unchanged.
  if (auto v = e.get(kTestTransferDivisorVariable)) {
    // A divisor that is not wholly a number is none.
    const char* end = v->data() + v->size();
    auto [at, failed] = std::from_chars(v->data(), end, divisor);
    if (failed != std::errc() || at != end) divisor = 0;
  }
  if (divisor > 1) {
    limits.stall_ms /= divisor;
    limits.answer_wait_ms /= divisor;
  }
  return limits;
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  std::vector<HttpHeader> merged;
  merged.reserve(default_headers_.size() + request.headers.size());
  for (const auto& d : default_headers_) {
    bool replaced = false;
    // Names are compared without regard to ASCII case, so a request's "Accept" drops the default
    // "accept". The surviving defaults come first, then every request header in its own order.
    for (const auto& r : request.headers) replaced = replaced || equal_ascii_ci(d.name, r.name);
    if (!replaced) merged.push_back(d);
  }
  for (auto& r : request.headers) merged.push_back(std::move(r));
  request.headers = std::move(merged);
  // The client's limits apply only to a request that brings none of its own.
  if (!request.transfer) request.transfer = transfer_;
  if (request.transfer) {
    // A transfer gets no total time-out, whatever the override says.
    request.timeout_ms = 0;
  } else {
    // A request time-out of 0 means the client's, and the override is applied afterwards.
    if (request.timeout_ms == 0) request.timeout_ms = timeout_ms_;
    request.timeout_ms = effective_timeout_ms(timeout_override_ms_, request.timeout_ms);
  }
  // Only a client given an environment sets the route, and it replaces any route the request
  // already had.
  if (environment_) request.route = route_for(*environment_, request.url);
  return http_send(std::move(request));
}

namespace {
HttpClient make_client(std::vector<HttpHeader> headers, long timeout_ms, const TestHooks& hooks) {
  HttpClient c(std::move(headers), timeout_ms, hooks.timeout_override_ms);
  c.use_environment(hooks.environment);
  return c;
}
}  // namespace

HttpClient client(const std::optional<std::string>& token, const TestHooks& hooks) {
  return make_client(auth_headers(token), kClientTimeoutMs, hooks);
}

HttpClient client_long(const std::optional<std::string>& token, const TestHooks& hooks) {
  return make_client(auth_headers(token), kClientLongTimeoutMs, hooks);
}

HttpClient plain_client(const TestHooks& hooks, long timeout_ms) { return make_client({}, timeout_ms, hooks); }

HttpClient transfer_client(const TestHooks& hooks) {
  // The time-out passed here is moot: send zeroes it for every transfer.
  HttpClient c = make_client({}, 0, hooks);
  c.use_transfer_limits(transfer_limits(hooks.environment));
  return c;
}

}  // namespace pt
