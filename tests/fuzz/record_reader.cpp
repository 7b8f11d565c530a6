// The strict record reader over every record type the service replies with, and the records
// read out of values already parsed (list elements of a reply, command arguments). The first
// byte picks the record (its index in ReplyRecords, then ValueRecords, wrapping round), the
// rest is the text. Properties, for a text that reads:
//  - every field holds exactly the value the reply gave under its key (or at its position);
//  - the record written and read again (object form where the keys agree, array form always)
//    is the same record;
//  - reading the already parsed value gives the same record;
//  - the reply's object gave no key twice, known to the record or not;
// and for one that does not read while its parsed value does, the reply repeated a key.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/core_commands.hpp"
#include "core/record.hpp"
#include "files/loftbin_records.hpp"
#include "fuzz_support.hpp"
#include "workspace/agents.hpp"
#include "workspace/records.hpp"

namespace {

using pt::Json;
using pt::OrderedJson;

// Every record read from a service reply body.
using ReplyRecords =
    std::tuple<pt::DesktopAuthStartResponse, pt::DesktopAuthExchangeResponse, pt::DesktopAuthRefreshResponse,
               pt::DesktopAuthLogoutResponse, pt::DesktopAgentsResponse, pt::InboxSubmitResponse, pt::InboxListResponse,
               pt::InboxAckResponse, pt::InboxEventsResponse, pt::DesktopNotifPollResponse, pt::LoftbinListResponse,
               pt::LoftbinShareResponse, pt::LoftbinDisableAllResponse, pt::LoftbinUploadResponse>;
// Records read from a parsed value: never from a text, so repeated keys are not theirs to see.
using ValueRecords = std::tuple<std::vector<pt::AgentNote>, std::vector<pt::ComposioToolkit>, pt::TasksRequestArgs,
                                pt::InboxSubmitPayload>;

template <class T>
bool holds(const T& member, const Json& given);

template <class R>
bool record_holds(const R& rec, const Json& given) {
  bool ok = true;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          std::size_t i = index++;
          if (!ok) return;
          const auto& member = rec.*(fd.member);
          if (given.is_object()) {
            auto it = given.find(std::string(fd.read_key));
            if (it != given.end())
              ok = holds(member, *it);
            else if constexpr (pt::is_optional<std::remove_cvref_t<decltype(member)>>::value)
              ok = fd.has_default || !member;
          } else if (i < given.size()) {
            ok = holds(member, given[i]);
          }
        };
        (one(f), ...);
      },
      pt::RecordDef<R>::fields);
  return ok;
}

template <class T>
bool holds(const T& member, const Json& given) {
  if constexpr (std::is_same_v<T, Json>) {
    return member == given;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return given.is_string() && given.get_ref<const std::string&>() == member;
  } else if constexpr (std::is_same_v<T, bool>) {
    return given.is_boolean() && given.get<bool>() == member;
  } else if constexpr (std::is_integral_v<T>) {
    if (given.is_number_unsigned())
      return member >= 0 && static_cast<std::uint64_t>(member) == given.get<std::uint64_t>();
    if (given.is_number_integer()) {
      auto i = given.get<std::int64_t>();
      if (i < 0) return std::is_signed_v<T> && static_cast<std::int64_t>(member) == i;
      return static_cast<std::uint64_t>(member) == static_cast<std::uint64_t>(i);
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    return given.is_number() && given.get<double>() == member;
  } else if constexpr (std::is_same_v<T, pt::FileSize>) {
    // null, an integer, or a text of an optional sign and decimal digits, within i64.
    if (given.is_null()) return !member.bytes;
    if (given.is_string()) {
      const std::string& t = given.get_ref<const std::string&>();
      const std::size_t digits = t.find_first_not_of("+-") == 1 ? 1 : 0;
      if (t.size() <= digits || t.find_first_not_of("0123456789", digits) != std::string::npos) return false;
      errno = 0;
      char* end = nullptr;
      const long long n = std::strtoll(t.c_str(), &end, 10);
      return errno != ERANGE && member.bytes == n;
    }
    return member.bytes.has_value() && holds(*member.bytes, given);
  } else if constexpr (pt::is_optional<T>::value) {
    if (given.is_null()) return !member;
    return member && holds(*member, given);
  } else if constexpr (pt::is_vector<T>::value) {
    if (!given.is_array() || given.size() != member.size()) return false;
    for (std::size_t i = 0; i < member.size(); ++i)
      if (!holds(member[i], given[i])) return false;
    return true;
  } else {
    if (!given.is_object() && !given.is_array()) return false;
    return record_holds(member, given);
  }
}

// The record as the reader's array form: its fields' values in declaration order, nested
// records likewise.
template <class T>
OrderedJson array_form(const T& v) {
  if constexpr (pt::is_optional<T>::value) {
    return v ? array_form(*v) : OrderedJson(nullptr);
  } else if constexpr (pt::is_vector<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(array_form(item));
    return a;
  } else if constexpr (pt::Record<T>) {
    OrderedJson a = OrderedJson::array();
    std::apply([&](const auto&... f) { (a.push_back(array_form(v.*(f.member))), ...); }, pt::RecordDef<T>::fields);
    return a;
  } else {
    return pt::to_ordered_json(v);
  }
}

template <class T>
constexpr bool keys_agree() {
  if constexpr (pt::is_optional<T>::value || pt::is_vector<T>::value) {
    return keys_agree<typename T::value_type>();
  } else if constexpr (pt::Record<T>) {
    return std::apply(
        [](const auto&... f) {
          return ((f.read_key == f.write_key &&
                   keys_agree<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>()) &&
                  ...);
        },
        pt::RecordDef<T>::fields);
  } else {
    return true;
  }
}

template <class R>
void check(std::string_view text) {
  std::string err;
  auto rec = pt::read_text_as<R>(text, &err);
  auto parsed = pt::parse_json_strict(text);
  if (!rec) {
    PT_FUZZ_CHECK(!err.empty(), "a refused reply gives no reason");
    if (parsed) {
      auto lenient = pt::read_json_as<R>(parsed->value);
      PT_FUZZ_CHECK(!lenient || !parsed->repeated_keys.empty(),
                    "a reply without repeated keys reads as a value but not as text");
    }
    return;
  }
  PT_FUZZ_CHECK(parsed.has_value(), "a record read from a text that is not one JSON value");
  PT_FUZZ_CHECK(holds(*rec, parsed->value), "a field does not hold the value the reply gave");

  // Every reply record begins with a required boolean `ok`.
  const Json& v = parsed->value;
  PT_FUZZ_CHECK(
      (v.is_object() && v.contains("ok") && v["ok"].is_boolean()) || (v.is_array() && !v.empty() && v[0].is_boolean()),
      "a reply without a boolean `ok` was read");
  PT_FUZZ_CHECK(!v.is_object() || !parsed->repeated_keys.count(""), "a reply that repeats a key was read");

  const std::string written = pt::to_json_text(*rec);
  auto from_value = pt::read_json_as<R>(v);
  PT_FUZZ_CHECK(from_value && pt::to_json_text(*from_value) == written, "the parsed value reads to another record");

  auto from_array = pt::read_text_as<R>(array_form(*rec).dump());
  PT_FUZZ_CHECK(from_array && pt::to_json_text(*from_array) == written, "the array form reads to another record");

  if constexpr (keys_agree<R>()) {
    auto again = pt::read_text_as<R>(written);
    PT_FUZZ_CHECK(again && pt::to_json_text(*again) == written, "a written record reads to another record");
  }
}

template <class R>
void check_value(std::string_view text) {
  auto v = pt::parse_json_value(text);
  if (!v) return;
  auto rec = pt::read_json_as<R>(*v);
  if (!rec) return;
  PT_FUZZ_CHECK(holds(*rec, *v), "a field does not hold the value given");
  const std::string written = pt::to_json_text(*rec);
  auto from_array = pt::read_json_as<R>(Json::parse(array_form(*rec).dump()));
  PT_FUZZ_CHECK(from_array && pt::to_json_text(*from_array) == written, "the array form reads to another record");
  if constexpr (keys_agree<R>()) {
    auto again = pt::read_json_as<R>(Json::parse(written));
    PT_FUZZ_CHECK(again && pt::to_json_text(*again) == written, "a written record reads to another record");
  }
}

template <std::size_t... I, std::size_t... J>
void check_nth(std::size_t n, std::string_view text, std::index_sequence<I...>, std::index_sequence<J...>) {
  constexpr std::size_t replies = sizeof...(I);
  ((n == I ? check<std::tuple_element_t<I, ReplyRecords>>(text) : void()), ...);
  ((n == replies + J ? check_value<std::tuple_element_t<J, ValueRecords>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t replies = std::tuple_size_v<ReplyRecords>, values = std::tuple_size_v<ValueRecords>;
  check_nth(data[0] % (replies + values), pt::fuzz::as_text(data + 1, size - 1), std::make_index_sequence<replies>{},
            std::make_index_sequence<values>{});
  return 0;
}
