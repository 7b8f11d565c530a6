/*
 * Registers every workspace command in a CommandTable. Agent commands come first, then a fixed
 * table of single-request service commands, then a few coroutine handlers written out in full.
 * Each table row gives a command name, an HTTP method, a path whose braced names match argument
 * keys, an optional body builder, a response rule and a failure text. The inbox rows also carry a
 * not-authenticated text. Body builders read the command's Args through opt and req and return a
 * body even when a read fails. The two proxy commands share one coroutine and differ only in the
 * rule set passed at registration.
 */
#include "workspace/workspace.hpp"

#include "workspace/agents.hpp"
#include "workspace/commands.hpp"

namespace pt {
namespace {

// Shared by the five inbox and feed rows, each of which passes an empty failure text before it.
constexpr std::string_view kNotAuthenticatedInbox = "Not authenticated";

// Argument readers for body builders: a failed read stays in Args, which the runner reports.
template <class T>
std::optional<T> opt(Args& a, std::string_view key) {
  // Stays nullopt when the key is absent, so builders can tell "not given" apart from a given
  // false, zero or empty value.
  std::optional<T> v;
  a.optional(key, v);
  return v;
}
template <class T>
T req(Args& a, std::string_view key) {
  // Value-initialised, so a failed read still yields a usable empty string, false or zero, and the
  // body still builds.
  T v{};
  a.required(key, v);
  return v;
}

using Texts = std::vector<std::string>;

std::optional<Json> destroy_body(Args& a) {
  // An absent flag means immediate destruction, so with no arguments the body is
  // {"destroyImmediately":true}.
  return Json{{"destroyImmediately", opt<bool>(a, "destroyImmediately").value_or(true)}};
}

// Only the given arguments leave, whatever their value.
std::optional<Json> repurpose_body(Args& a) {
  auto name = opt<std::string>(a, "name");
  auto roles = opt<Texts>(a, "roleSlugs");
  auto descriptor = opt<std::string>(a, "functionalityDescriptor");
  auto reset = opt<bool>(a, "resetIdentity");
  // Starts as an empty object, so a call with no arguments sends {} rather than null; with only
  // name "Ria" the body is {"agentName":"Ria"}.
  Json body = Json::object();
  if (name) body["agentName"] = *name;
  if (roles) body["roleSlugs"] = *roles;
  if (descriptor) body["functionalityDescriptor"] = *descriptor;
  if (reset) body["resetIdentity"] = *reset;
  return body;
}

std::optional<Json> managed_bot_body(Args& a) {
  auto name = req<std::string>(a, "name");
  auto username = req<std::string>(a, "suggestedUsername");
  auto roles = req<Texts>(a, "roleSlugs");
  auto descriptor = opt<std::string>(a, "functionalityDescriptor");
  auto confirm = opt<bool>(a, "confirmQuantityIncrease");
  // The single name fills both agentName and suggestedName, and a missing confirmQuantityIncrease
  // is sent as false; name "Ria" with username "ria_bot" gives both name keys "Ria".
  Json body = {{"agentName", name},
               {"confirmQuantityIncrease", confirm.value_or(false)},
               {"roleSlugs", roles},
               {"suggestedName", name},
               {"suggestedUsername", username}};
  if (descriptor) body["functionalityDescriptor"] = *descriptor;
  return body;
}

std::optional<Json> feed_body(std::optional<std::string> cursor, std::uint32_t limit) {
  // A missing cursor is sent as an explicit JSON null rather than dropped, so with no cursor and
  // limit 50 the body is {"cursor":null,"limit":50}.
  return Json{{"cursor", cursor ? Json(*cursor) : Json(nullptr)}, {"limit", limit}};
}

constexpr std::uint32_t kFeedLimit = 50;

// The commands that are one request each.
const std::vector<ServiceCommand>& service_rows() {
  // A function-local static, built once on first use, so the returned reference stays valid for
  // the program's life.
  static const std::vector<ServiceCommand> rows = {
      // agent lifecycle
      {"reboot_agent_instance", "POST", "/app/team/agents/{agentId}/instance/reboot", empty_object, unit_rule(),
       "Failed to reboot instance"},
      {"repair_agent", "POST", "/app/team/agents/{agentId}/repair", empty_object, unit_rule(),
       "Failed to repair agent"},
      {"reset_agent", "POST", "/app/team/agents/{agentId}/reset", empty_object, unit_rule(), "Failed to reset agent"},
      {"destroy_agent", "POST", "/app/team/agents/{agentId}/destroy", destroy_body, value_rule(),
       "Failed to destroy agent"},
      {"repurpose_agent", "POST", "/app/team/agents/{agentId}/repurpose", repurpose_body, value_rule(),
       "Failed to repurpose agent"},
      // notes
      {"list_agent_notes", "GET", "/app/team/agents/{agentId}/notes", {}, listed_in<AgentNote>("notes")},
      {"create_agent_note", "POST", "/app/team/agents/{agentId}/notes",
       [](Args& a) -> std::optional<Json> {
         // The caller's "text" argument is sent under the key "content".
         return Json{{"content", req<std::string>(a, "text")}};
       },
       unit_rule(), "Failed to create note"},
      {"delete_agent_note",
       "DELETE",
       "/app/team/agents/{agentId}/notes/{noteId}",
       {},
       unit_rule(),
       "Failed to delete note"},
      // managed bots
      {"request_managed_bot_agent", "POST", "/app/managed-bots/requests", managed_bot_body, managed_bot_rule(),
       "Failed to create agent"},
      {"poll_managed_bot_request", "GET", "/app/managed-bots/requests/{requestId}", {}, json_rule()},
      // connected apps
      {"list_composio_toolkits", "GET", "/app/composio/toolkits", {}, listed_in<ComposioToolkit>("toolkits")},
      {"get_composio_toolkit_details", "GET", "/app/composio/toolkit-details?toolkit={toolkitSlug}", {}, json_rule()},
      {"connect_composio_app", "POST", "/app/composio/connect",
       [](Args& a) -> std::optional<Json> {
         // The platform is fixed to "desktop"; only the toolkit slug comes from the caller.
         return Json{{"platform", "desktop"}, {"toolkit", req<std::string>(a, "toolkitSlug")}};
       },
       redirect_url_rule(), "Failed to create connection link"},
      {"disconnect_composio_app", "POST", "/app/composio/disconnect",
       [](Args& a) -> std::optional<Json> {
         return Json{{"connectedAccountId", req<std::string>(a, "connectedAccountId")}};
       },
       unit_rule(), "Failed to disconnect app"},
      // inbox and feeds
      {"list_inbox_items",
       "POST",
       "/bridge/inbox/list",
       [](Args&) -> std::optional<Json> {
         // Ignores its arguments and always asks for at most kFeedLimit pending items.
         return Json{{"limit", kFeedLimit}, {"status", "pending"}};
       },
       inbox_list_rule(),
       {},
       kNotAuthenticatedInbox},
      {"ack_inbox_item",
       "POST",
       "/bridge/inbox/ack",
       [](Args& a) -> std::optional<Json> {
         // The single itemId is wrapped in a one-element ids array.
         return Json{{"ids", Json::array({req<std::string>(a, "itemId")})}};
       },
       typed_rule<InboxAckResponse>(),
       {},
       kNotAuthenticatedInbox},
      {"poll_inbox_events",
       "POST",
       "/bridge/inbox/events",
       [](Args& a) {
         auto cursor = opt<std::string>(a, "cursor");
         // Unlike the desktop notification poll below, this feed lets the caller override the page
         // size, falling back to 50.
         return feed_body(cursor, opt<std::uint32_t>(a, "limit").value_or(kFeedLimit));
       },
       inbox_events_rule(),
       {},
       kNotAuthenticatedInbox},
      {"poll_desktop_notifications",
       "POST",
       "/bridge/desktop/notifications/poll",
       [](Args& a) { return feed_body(opt<std::string>(a, "cursor"), kFeedLimit); },
       desktop_notifications_rule(),
       {},
       kNotAuthenticatedInbox},
      {"ack_desktop_notifications",
       "POST",
       "/bridge/desktop/notifications/ack",
       [](Args& a) -> std::optional<Json> {
         return Json{{"ids", req<Texts>(a, "ids")}};
       },
       json_rule(),
       {},
       kNotAuthenticatedInbox},
  };
  return rows;
}

// `proxy` is one of the constant rule sets, which outlive every call.
asio::awaitable<Outcome> proxy_command(CommandContext& ctx, Args& a, const ProxyRules* proxy) {
  // A missing or unreadable "args" ends the command with Args' failure before any request is made.
  TasksRequestArgs args;
  if (!a.required("args", args)) co_return a.failure();
  co_return co_await proxy_request(ctx.state, ctx.hooks, *proxy, std::move(args));
}

}  // namespace

void register_workspace_commands(CommandTable& table) {
  register_agent_commands(table);
  add_service_commands(table, service_rows());
  table.add_async("submit_to_inbox", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    InboxSubmitPayload payload;
    if (!a.required("payload", payload)) co_return a.failure();
    co_return co_await submit_to_inbox(ctx.state, ctx.hooks, std::move(payload));
  });
  // The same coroutine is registered twice; the extra pointer argument selects which proxy rule
  // set it uses.
  table.add_async("tasks_request", proxy_command, &kTasksProxy);
  table.add_async("quick_chat_request", proxy_command, &kQuickChatProxy);
  table.add_async("track_analytics", [](CommandContext& ctx, Args& a) -> asio::awaitable<Outcome> {
    std::string name;
    std::optional<Json> properties;
    // If either read returns false, the command ends with Args' failure before any analytics call
    // is made; absent properties stay nullopt.
    if (!a.required("eventName", name) || !a.optional("properties", properties)) co_return a.failure();
    co_return co_await track_analytics(ctx.state, ctx.hooks, std::move(name), std::move(properties));
  });
}

}  // namespace pt
