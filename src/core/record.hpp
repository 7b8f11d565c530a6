// Records: plain structs with a field list from which their JSON reader and writer follow.
//
// Reading takes an object (keys matched exactly, unknown ones skipped, a missing required
// field or a wrong type fails, null or missing optionals are absent; read straight from a
// text, a key given twice fails, unknown or not) or an array holding one value per field in
// declaration order. Writing gives a compact object in declaration order, absent optionals
// as null.
//
// A record type R describes itself by specialising RecordDef<R>:
//
//   template <> struct RecordDef<DesktopAgent> {
//     static constexpr std::string_view name = "DesktopAgent";
//     static constexpr auto fields = std::make_tuple(field("id", &DesktopAgent::id), ...);
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.hpp"

namespace pt {

// Written records keep declaration order.
using OrderedJson = nlohmann::ordered_json;

template <class R>
struct RecordDef;  // specialised per record type

template <class R, class T>
struct Field {
  std::string_view read_key;
  std::string_view write_key;
  T R::*member;
  bool has_default;  // a missing key (or a short array) keeps the member's initial value
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, key, member, false};
}
// Read under one key, written under another (records the service spells in camelCase).
template <class R, class T>
constexpr Field<R, T> field(std::string_view read_key, std::string_view write_key, T R::*member) {
  return {read_key, write_key, member, false};
}
template <class R, class T>
constexpr Field<R, T> defaulted_field(std::string_view key, T R::*member) {
  return {key, key, member, true};
}

// Where a value sits and, for values read straight from a reply text, which keys its
// objects repeated (absent for values that were already parsed: their last value stands).
struct ReadContext {
  const std::map<std::string, std::set<std::string>>* repeated = nullptr;
  std::string pointer;

  ReadContext child(std::string_view token) const;
  ReadContext child(std::size_t index) const { return child(std::to_string(index)); }
  const std::set<std::string>* repeated_here() const;
};

// Reader messages in the JSON reader's usual wording.
std::string describe_json(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

template <class T>
concept Record = requires { RecordDef<T>::fields; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// ---- reading ----------------------------------------------------------------------------

template <class T>
bool read_value(const Json& v, const ReadContext& ctx, T& out, std::string& err);

namespace detail {

template <class T>
bool read_integer(const Json& v, T& out, std::string& err, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<Json::number_unsigned_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return true;
    }
    err = "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(expected);
    return false;
  }
  if (v.is_number_integer()) {
    auto i = v.get<Json::number_integer_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(i);
        return true;
      }
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return true;
      }
    }
    err = "invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(expected);
    return false;
  }
  err = invalid_type(v, expected);
  return false;
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class R>
bool read_record(const Json& v, const ReadContext& ctx, R& out, std::string& err) {
  constexpr auto& fields = RecordDef<R>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string record_name = "struct " + std::string(RecordDef<R>::name);
  if (v.is_object()) {
    // Read straight from a text, the object may give no key twice, unknown keys included.
    if (const std::set<std::string>* repeated = ctx.repeated_here(); repeated && !repeated->empty()) {
      err = "duplicate field `" + *repeated->begin() + "`";
      return false;
    }
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!ok) return;
            const std::string key(fd.read_key);
            auto it = v.find(key);
            using T = std::remove_cvref_t<decltype(out.*(fd.member))>;
            if (it == v.end()) {
              if (fd.has_default) return;  // keeps the member's initial value
              if constexpr (is_optional<T>::value) {
                out.*(fd.member) = std::nullopt;
              } else {
                err = "missing field `" + key + "`";
                ok = false;
              }
              return;
            }
            if (!read_value(*it, ctx.child(key), out.*(fd.member), err)) ok = false;
          };
          (one(f), ...);
        },
        fields);
    return ok;
  }
  if (v.is_array()) {
    std::size_t required = 0;
    std::size_t index = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          auto count = [&](const auto& fd) {
            ++index;
            if (!fd.has_default) required = index;
          };
          (count(f), ...);
        },
        fields);
    if (v.size() < required || v.size() > n) {
      err = "invalid length " + std::to_string(v.size()) + ", expected " + record_name + " with " + std::to_string(n) +
            (n == 1 ? " element" : " elements");
      return false;
    }
    index = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!ok) return;
            std::size_t i = index++;
            if (i >= v.size()) return;  // defaulted tail
            if (!read_value(v[i], ctx.child(i), out.*(fd.member), err)) ok = false;
          };
          (one(f), ...);
        },
        fields);
    return ok;
  }
  err = invalid_type(v, record_name);
  return false;
}

}  // namespace detail

template <class T>
bool read_value(const Json& v, const ReadContext& ctx, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      err = invalid_type(v, "a string");
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      err = invalid_type(v, "a boolean");
      return false;
    }
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v, out, err, detail::integer_name<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) {
      err = invalid_type(v, "f64");
      return false;
    }
    out = v.get<double>();
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out = std::nullopt;
      return true;
    }
    typename T::value_type inner{};
    if (!read_value(v, ctx, inner, err)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) {
      err = invalid_type(v, "a sequence");
      return false;
    }
    T list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (!read_value(v[i], ctx.child(i), item, err)) return false;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return true;
  } else {
    static_assert(Record<T>, "no JSON reader for this type");
    return detail::read_record(v, ctx, out, err);
  }
}

// Reads an already parsed value (a command argument, an element of a parsed reply).
template <class T>
std::optional<T> read_json_as(const Json& v, std::string* err = nullptr) {
  T out{};
  std::string e;
  if (!read_value(v, ReadContext{}, out, e)) {
    if (err) *err = std::move(e);
    return std::nullopt;
  }
  return out;
}

// Reads a reply text straight into T: one JSON value, any key a record's object repeats refused.
template <class T>
std::optional<T> read_text_as(std::string_view text, std::string* err = nullptr) {
  std::string why;
  auto parsed = parse_json_strict(text, &why);
  if (!parsed) {
    if (err) *err = std::move(why);
    return std::nullopt;
  }
  T out{};
  std::string e;
  ReadContext ctx{parsed->repeated_keys.empty() ? nullptr : &parsed->repeated_keys, {}};
  if (!read_value(parsed->value, ctx, out, e)) {
    if (err) *err = std::move(e);
    return std::nullopt;
  }
  return out;
}

// ---- writing ----------------------------------------------------------------------------

template <class T>
OrderedJson to_ordered_json(const T& value) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T>) {
    return OrderedJson(value);
  } else if constexpr (is_optional<T>::value) {
    if (!value) return OrderedJson(nullptr);
    return to_ordered_json(*value);
  } else if constexpr (is_vector<T>::value) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& item : value) arr.push_back(to_ordered_json(item));
    return arr;
  } else {
    static_assert(Record<T>, "no JSON writer for this type");
    OrderedJson obj = OrderedJson::object();
    std::apply([&](const auto&... f) { ((obj[std::string(f.write_key)] = to_ordered_json(value.*(f.member))), ...); },
               RecordDef<T>::fields);
    return obj;
  }
}

// The compact JSON text of a record, list or value.
template <class T>
std::string to_json_text(const T& value) {
  return to_ordered_json(value).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace pt
