#include "files/loftbin_records.hpp"

#include <limits>

namespace pt {
namespace {

// A signed decimal: one optional sign, then ASCII digits only.
bool parse_i64_text(const std::string& s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t acc = 0;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (acc < (lo + d) / 10) return false;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == lo) return false;
    acc = -acc;
  }
  out = acc;
  return true;
}

}  // namespace

bool deser_i64_or_string(const Json& v, std::optional<std::int64_t>& out, std::string& err) {
  if (v.is_null()) {
    out = std::nullopt;
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      err = "i64 overflow";
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number()) {  // a fraction, an exponent, or an integer beyond every 64-bit range
    err = "i64 overflow";
    return false;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t n = 0;
    if (!parse_i64_text(s, n)) {
      err = "cannot parse '" + s + "' as i64";
      return false;
    }
    out = n;
    return true;
  }
  err = "unexpected type for i64 field: " + describe_json(v);
  return false;
}

}  // namespace pt
