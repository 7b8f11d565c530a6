// Percent-encoding of identifiers: the output holds only unreserved characters and %XX with
// upper-case digits, decodes back to the input, is a single path segment that no URL parser
// can read as "." or "..", and encode_path_id refuses exactly "." and "..".
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/percent.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  const std::string_view in = as_text(data, size);
  const std::string out = pt::percent_encode(in);

  std::size_t escapes = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '%') {
      PT_FUZZ_CHECK(i + 2 < out.size(), "a cut escape");
      for (int k = 1; k <= 2; ++k) {
        const char h = out[i + k];
        PT_FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'), "an escape digit that is not upper-case hex");
      }
      const int byte = hex_value(out[i + 1]) * 16 + hex_value(out[i + 2]);
      PT_FUZZ_CHECK(!is_unreserved(static_cast<unsigned char>(byte)), "an unreserved byte was escaped");
      ++escapes;
      i += 2;
    } else {
      PT_FUZZ_CHECK(is_unreserved(c), "a byte left as it is that needed escaping");
    }
  }
  PT_FUZZ_CHECK(out.size() == in.size() + 2 * escapes, "output length does not match the escapes");
  PT_FUZZ_CHECK(percent_decode(out) == in, "the output does not decode to the input");

  const auto id = pt::encode_path_id(in);
  if (in == "." || in == "..") {
    PT_FUZZ_CHECK(!id, "a dot identifier was admitted");
    return 0;
  }
  PT_FUZZ_CHECK(id && *id == out, "an identifier was refused or encoded otherwise");
  const std::string decoded = percent_decode(*id);
  PT_FUZZ_CHECK(id->find('/') == std::string::npos && decoded != "." && decoded != "..",
                "an encoded identifier would leave its path segment");
  return 0;
}
