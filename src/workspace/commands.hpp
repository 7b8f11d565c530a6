// The agent workspace's commands that are more than a row of the service table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "workspace/records.hpp"
#include "workspace/service_command.hpp"

namespace pt {

// ---- managed bots ----

// The value-action rule with the request's two refusals before the `error` member:
// "TELEGRAM_REQUIRED" and "QUANTITY_CONFIRM:{current}:{required}".
ReplyRule managed_bot_rule();
// The failure text of a refused request's reply value.
std::string managed_bot_refusal(const Json& reply, std::string_view fixed);

// ---- connected apps ----

// Success answers the reply's text `redirectUrl`; failure as the unit-action rule.
ReplyRule redirect_url_rule();

// ---- inbox and feeds ----

// Feed-reply rule on InboxListResponse; stores the number of pending items in agent_unread.
ReplyRule inbox_list_rule();
// Feed-reply rule on a feed's reply, answered as its poll result.
ReplyRule inbox_events_rule();
ReplyRule desktop_notifications_rule();

asio::awaitable<Outcome> submit_to_inbox(AppState& state, SharedHooks hooks, InboxSubmitPayload payload);
// `source_url` as the log shows it: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& s);

// ---- proxies ----

struct ProxyRules {
  std::string_view prefix;
  std::string_view outside_text;  // the refusal of a path outside the prefix
  std::span<const std::string_view> methods;
  bool long_client;
};
extern const ProxyRules kTasksProxy;
extern const ProxyRules kQuickChatProxy;

inline constexpr std::string_view kParentSegmentsText = "Refusing to proxy path with parent-directory segments";

// The refusal of a path, or none when the proxy may send it.
std::optional<std::string> proxy_path_refusal(const ProxyRules& proxy, std::string_view path);
// Unicode upper-casing (simple mappings, and "ß" as "SS").
std::string upper_case(std::string_view s);

// `proxy` is one of the two rule sets above.
asio::awaitable<Outcome> proxy_request(AppState& state, SharedHooks hooks, const ProxyRules& proxy,
                                       TasksRequestArgs args);

// ---- analytics ----

// Always null; sends nothing without a token and drops every failure.
asio::awaitable<Outcome> track_analytics(AppState& state, SharedHooks hooks, std::string event_name,
                                         std::optional<Json> properties);

}  // namespace pt
