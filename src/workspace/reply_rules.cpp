/*
 * Builds the reply rules for commands whose replies need more than the generic rules: managed-bot
 * refusals turned into coded texts, a redirect URL taken from a reply, an inbox list that also
 * updates the unread count in AppState, and two feed polls made by one template. Each rule pairs a
 * body-read policy with a function from the reply and ReplyContext to the outcome.
 */
#include <cstdint>
#include <limits>

#include "workspace/commands.hpp"

#include "core/logging.hpp"

namespace pt {
namespace {

// Only a JSON boolean true counts; the string "true" or the number 1 does not.
bool is_true(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A quantity counts only as a JSON integer within the signed 64-bit range.
std::int64_t quantity(const Json& obj, const char* key, std::int64_t otherwise) {
  auto it = obj.find(key);
  if (it == obj.end()) return otherwise;
  // An unsigned value above the int64 maximum, such as 18446744073709551615, falls back to
  // `otherwise`, and so does any fractional number or string.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : otherwise;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return otherwise;
}

}  // namespace

// Checked in this order: the Telegram flag, then the quantity flag, then a string `error`, then
// `fixed`. For example, {"requires_quantity_confirmation":true,"current_quantity":2} gives
// "QUANTITY_CONFIRM:2:1", because the missing required_quantity defaults to 1.
std::string managed_bot_refusal(const Json& reply, std::string_view fixed) {
  if (reply.is_object()) {
    if (is_true(reply, "requires_telegram_link")) return "TELEGRAM_REQUIRED";
    if (is_true(reply, "requires_quantity_confirmation"))
      return "QUANTITY_CONFIRM:" + std::to_string(quantity(reply, "current_quantity", 0)) + ":" +
             std::to_string(quantity(reply, "required_quantity", 1));
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fixed);
}

ReplyRule managed_bot_rule() {
  return {kValueBody, [](const HttpResponse& r, const ReplyContext& c) {
            Json v = body_or_null(r);
            // A success answers the body as JSON, or null when the body is unreadable or not JSON.
            if (is_success_status(r.status)) return Outcome::value_json(dump_json(v));
            return Outcome::error(managed_bot_refusal(v, c.fixed_text));
          }};
}

ReplyRule redirect_url_rule() {
  return {kValueBody, [](const HttpResponse& r, const ReplyContext& c) {
            // A failure is settled before the body is searched for a URL.
            if (!is_success_status(r.status)) return action_failure(r, c.fixed_text);
            Json v = body_or_null(r);
            if (v.is_object()) {
              auto it = v.find("redirectUrl");
              if (it != v.end() && it->is_string()) return Outcome::value(it->get<std::string>());
            }
            // A success without a string redirectUrl still fails.
            return Outcome::error("No redirect URL returned");
          }};
}

ReplyRule inbox_list_rule() {
  return {kFeedBody, [](const HttpResponse& r, const ReplyContext& c) {
            auto v = feed_reply<InboxListResponse>(r, "Inbox list failed ({}): {}");
            if (failed(v)) return std::get<Outcome>(v);
            auto items = std::get<InboxListResponse>(std::move(v)).items.value_or(std::vector<InboxItem>{});
            std::uint32_t pending = 0;
            for (const auto& item : items)
              if (item.status == "pending" && pending < std::numeric_limits<std::uint32_t>::max()) ++pending;
            // Every successful list resets the unread count in AppState before the items are
            // answered.
            c.state.agent_unread.set(pending);
            return Outcome::value(items);
          }};
}

namespace {

template <class Entry>
ReplyRule feed_poll_rule(std::string_view log_template) {
  return {kFeedBody, [log_template](const HttpResponse& r, const ReplyContext&) {
            auto v = feed_reply<FeedResponse<Entry>>(r, log_template);
            if (failed(v)) return std::get<Outcome>(v);
            auto& reply = std::get<FeedResponse<Entry>>(v);
            FeedResult<Entry> out;
            out.ok = reply.ok;
            out.entries = std::move(reply.entries).value_or(std::vector<Entry>{});
            // Presence decides: an empty next_cursor stays empty.
            out.next_cursor = reply.next_cursor ? *reply.next_cursor : reply.server_time.value_or("");
            out.server_time = reply.server_time;
            return Outcome::value(out);
          }};
}

}  // namespace

ReplyRule inbox_events_rule() { return feed_poll_rule<InboxEvent>("Inbox events poll failed ({}): {}"); }

ReplyRule desktop_notifications_rule() {
  return feed_poll_rule<DesktopNotification>("Desktop notifications poll failed ({}): {}");
}

}  // namespace pt
