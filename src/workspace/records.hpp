// The records of the agent workspace's commands (the agent list's are in agents.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/build_info.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace pt {

// ---- notes ----

struct AgentNote {
  // A note always has an id; every other member may be absent.
  std::string id;
  std::optional<std::string> content;
  std::optional<std::string> created_at;
  std::optional<std::string> created_by_email;
  // Absent is kept apart from false.
  std::optional<bool> can_delete;
};
template <>
struct RecordDef<AgentNote> {
  using R = AgentNote;
  static constexpr std::string_view name = "AgentNote";
  // A field with one key uses the same key for reading and writing.
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("content", &R::content), field("created_at", &R::created_at),
                      field("created_by_email", &R::created_by_email), field("can_delete", &R::can_delete));
};

// ---- connected apps: read in the service's camelCase, written in snake_case ----

struct ComposioConnectedAccount {
  std::string id;
  std::optional<std::string> toolkit_slug;
  std::optional<std::string> toolkit_name;
  std::optional<std::string> toolkit_logo_url;
  std::optional<std::string> status;
  std::optional<std::string> connected_at;
  std::optional<std::string> display_label;
};
template <>
struct RecordDef<ComposioConnectedAccount> {
  using R = ComposioConnectedAccount;
  static constexpr std::string_view name = "ComposioConnectedAccount";
  // Each two-key field pairs the service's camelCase key with the snake_case key. id and status
  // have a single key because they are spelled the same in both.
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("toolkitSlug", "toolkit_slug", &R::toolkit_slug),
                      field("toolkitName", "toolkit_name", &R::toolkit_name),
                      field("toolkitLogoUrl", "toolkit_logo_url", &R::toolkit_logo_url), field("status", &R::status),
                      field("connectedAt", "connected_at", &R::connected_at),
                      field("displayLabel", "display_label", &R::display_label));
};

struct ComposioToolkit {
  std::string slug;
  std::optional<std::string> name;
  std::optional<std::string> logo;
  std::optional<std::string> description;
  // Defaults to false and an empty list when not set.
  bool is_connected = false;
  // Each account is read through RecordDef<ComposioConnectedAccount>, so nested accounts use the
  // same camelCase keys.
  std::vector<ComposioConnectedAccount> connected_accounts;
};
template <>
struct RecordDef<ComposioToolkit> {
  using R = ComposioToolkit;
  static constexpr std::string_view name = "ComposioToolkit";
  // slug, name, logo and description have one key each; only isConnected and connectedAccounts are
  // renamed when written.
  static constexpr auto fields =
      std::make_tuple(field("slug", &R::slug), field("name", &R::name), field("logo", &R::logo),
                      field("description", &R::description), field("isConnected", "is_connected", &R::is_connected),
                      field("connectedAccounts", "connected_accounts", &R::connected_accounts));
};

// ---- inbox ----

inline constexpr const char* kDesktopSource = "desktop";
// An inbox submission names the app's own version unless the page gives another.
inline constexpr const char* kDesktopClientVersion = kAppVersion;

struct InboxSubmitPayload {
  std::optional<std::string> source_url;
  std::optional<std::string> page_title;
  std::optional<std::string> selected_text;
  std::optional<std::string> intent;
  // Free-form JSON, held as it is rather than as a record.
  Json payload;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> notes;
  // A payload that does not set a source names "desktop".
  std::string source = kDesktopSource;
  // Starts as the app's version; a caller can replace it, or clear it with nullopt.
  std::optional<std::string> client_version = std::string(kDesktopClientVersion);
};
template <>
struct RecordDef<InboxSubmitPayload> {
  using R = InboxSubmitPayload;
  static constexpr std::string_view name = "InboxSubmitPayload";
  // source and client_version use defaulted_field, unlike the other members, which use field.
  static constexpr auto fields =
      std::make_tuple(field("source_url", &R::source_url), field("page_title", &R::page_title),
                      field("selected_text", &R::selected_text), field("intent", &R::intent),
                      field("payload", &R::payload), field("tags", &R::tags), field("notes", &R::notes),
                      defaulted_field("source", &R::source), defaulted_field("client_version", &R::client_version));
};

struct InboxSubmitResponse {
  // False unless the reply sets it.
  bool ok = false;
  std::optional<std::string> id;
  std::optional<std::string> created_at;
};
template <>
struct RecordDef<InboxSubmitResponse> {
  using R = InboxSubmitResponse;
  static constexpr std::string_view name = "InboxSubmitResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field("id", &R::id), field("created_at", &R::created_at));
};

struct InboxItem {
  std::string id;
  std::optional<std::string> source_url;
  std::optional<std::string> page_title;
  std::optional<std::string> selected_text;
  std::optional<std::string> intent;
  Json payload;
  std::optional<std::vector<std::string>> tags;
  // Plain text, unlike the submit reply's optional members; inbox_list_rule counts the items whose
  // status is exactly "pending".
  std::string status;
  std::string created_at;
};
template <>
struct RecordDef<InboxItem> {
  using R = InboxItem;
  static constexpr std::string_view name = "InboxItem";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("source_url", &R::source_url), field("page_title", &R::page_title),
      field("selected_text", &R::selected_text), field("intent", &R::intent), field("payload", &R::payload),
      field("tags", &R::tags), field("status", &R::status), field("created_at", &R::created_at));
};

struct InboxListResponse {
  bool ok = false;
  // Optional; inbox_list_rule answers an absent list as an empty one.
  std::optional<std::vector<InboxItem>> items;
};
template <>
struct RecordDef<InboxListResponse> {
  using R = InboxListResponse;
  static constexpr std::string_view name = "InboxListResponse";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok), field("items", &R::items));
};

struct InboxAckResponse {
  bool ok = false;
};
template <>
struct RecordDef<InboxAckResponse> {
  using R = InboxAckResponse;
  static constexpr std::string_view name = "InboxAckResponse";
  static constexpr auto fields = std::make_tuple(field("ok", &R::ok));
};

// ---- feeds ----

struct InboxEvent {
  // event_id, type, occurred_at, title and message are plain texts; item_id, source_url and
  // page_title may be absent.
  std::string event_id;
  std::string type;
  std::optional<std::string> item_id;
  std::string occurred_at;
  std::string title;
  std::string message;
  std::optional<std::string> source_url;
  std::optional<std::string> page_title;
};
template <>
struct RecordDef<InboxEvent> {
  using R = InboxEvent;
  static constexpr std::string_view name = "InboxEvent";
  static constexpr auto fields =
      std::make_tuple(field("event_id", &R::event_id), field("type", &R::type), field("item_id", &R::item_id),
                      field("occurred_at", &R::occurred_at), field("title", &R::title), field("message", &R::message),
                      field("source_url", &R::source_url), field("page_title", &R::page_title));
};

struct DesktopNotification {
  std::string id;
  std::string type;
  std::string title;
  std::string message;
  // Optional here, while InboxItem's payload is plain Json.
  std::optional<Json> payload;
  std::string source;
  std::string created_at;
};
template <>
struct RecordDef<DesktopNotification> {
  using R = DesktopNotification;
  static constexpr std::string_view name = "DesktopNotification";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("type", &R::type), field("title", &R::title), field("message", &R::message),
      field("payload", &R::payload), field("source", &R::source), field("created_at", &R::created_at));
};

// A feed's reply and the result made from it; `entries` is `events` or `notifications`.
template <class Entry>
struct FeedResponse {
  bool ok = false;
  // The key of this member comes from FeedKeys<Entry>::entries.
  std::optional<std::vector<Entry>> entries;
  // When absent, feed_poll_rule takes server_time as the next cursor.
  std::optional<std::string> next_cursor;
  std::optional<std::string> server_time;
};
template <class Entry>
struct FeedResult {
  bool ok = false;
  // Always a list; feed_poll_rule turns an absent list in the reply into an empty one.
  std::vector<Entry> entries;
  // Plain text, always set by feed_poll_rule; it is empty when the reply had neither a cursor nor
  // a server time.
  std::string next_cursor;
  std::optional<std::string> server_time;
};

// Declared only. The two specializations below supply the keys and names, so the feed records
// exist only for InboxEvent and DesktopNotification; any other Entry does not compile.
template <class Entry>
struct FeedKeys;
template <>
struct FeedKeys<InboxEvent> {
  // The same C++ member `entries` reads and writes the key "events" for this entry type.
  static constexpr std::string_view entries = "events";
  static constexpr std::string_view response = "InboxEventsResponse";
  static constexpr std::string_view result = "InboxEventsPollResult";
};
template <>
struct FeedKeys<DesktopNotification> {
  // For desktop notifications the entries key is "notifications".
  static constexpr std::string_view entries = "notifications";
  static constexpr std::string_view response = "DesktopNotifPollResponse";
  static constexpr std::string_view result = "DesktopNotifPollResult";
};

template <class Entry>
struct RecordDef<FeedResponse<Entry>> {
  using R = FeedResponse<Entry>;
  static constexpr std::string_view name = FeedKeys<Entry>::response;
  // The reply and the result share these four keys, so a poll result is written back under the key
  // it was read from.
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field(FeedKeys<Entry>::entries, &R::entries),
                      field("next_cursor", &R::next_cursor), field("server_time", &R::server_time));
};
template <class Entry>
struct RecordDef<FeedResult<Entry>> {
  using R = FeedResult<Entry>;
  static constexpr std::string_view name = FeedKeys<Entry>::result;
  static constexpr auto fields =
      std::make_tuple(field("ok", &R::ok), field(FeedKeys<Entry>::entries, &R::entries),
                      field("next_cursor", &R::next_cursor), field("server_time", &R::server_time));
};

using InboxEventsResponse = FeedResponse<InboxEvent>;
using InboxEventsPollResult = FeedResult<InboxEvent>;
using DesktopNotifPollResponse = FeedResponse<DesktopNotification>;
using DesktopNotifPollResult = FeedResult<DesktopNotification>;

// ---- proxies ----

struct TasksRequestArgs {
  // proxy_request upper-cases this before checking it against the proxy's allowed methods, so
  // "get" passes as "GET".
  std::string method;
  // proxy_request checks this with proxy_path_refusal before anything is sent, and sends it after
  // the base URL unchanged.
  std::string path;
  // When present, proxy_request sends its compact JSON text as the request body; when absent, it
  // sends no body.
  std::optional<Json> body;
};
template <>
struct RecordDef<TasksRequestArgs> {
  using R = TasksRequestArgs;
  static constexpr std::string_view name = "TasksRequestArgs";
  // body is the only defaulted_field here; method and path use field.
  static constexpr auto fields =
      std::make_tuple(field("method", &R::method), field("path", &R::path), defaulted_field("body", &R::body));
};

struct ProxyResult {
  // proxy_request narrows the reply's status into this type.
  std::uint16_t status = 0;
  // proxy_request starts this as an empty object and keeps it when the body was not read or is not
  // JSON.
  Json json;
};
template <>
struct RecordDef<ProxyResult> {
  using R = ProxyResult;
  static constexpr std::string_view name = "ProxyResult";
  static constexpr auto fields = std::make_tuple(field("status", &R::status), field("json", &R::json));
};

}  // namespace pt
