#include "core/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/utf8.hpp"

namespace pt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_utf8_label(const std::string& label) {
  return label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// The name iconv is given for a reply's label; empty when the label is not one to try.
std::string iconv_name(const std::string& label) {
  // Latin-1 and ASCII labels are read as windows-1252, as browsers do.
  static constexpr std::array<std::string_view, 16> latin = {
      "iso-8859-1",   "iso8859-1", "iso_8859-1", "iso88591", "latin1", "l1",          "us-ascii",   "ascii",
      "windows-1252", "cp1252",    "x-cp1252",   "cp819",    "ibm819", "csisolatin1", "iso-ir-100", "ansi_x3.4-1968"};
  for (auto l : latin)
    if (label == l) return "WINDOWS-1252";
  if (label == "utf-16") return "UTF-16LE";  // no mark: little-endian, as browsers read it
  // Only a plain name: iconv would read "//" suffixes in a label as options.
  for (char c : label) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!plain) return {};
  }
  return label;
}

// How many bytes to skip past a sequence the converter refuses: one code unit.
std::size_t unit_width(const std::string& name) {
  std::string n = lower_ascii(name);
  if (n.rfind("utf-16", 0) == 0 || n.rfind("utf16", 0) == 0 || n.rfind("ucs-2", 0) == 0 || n.rfind("ucs2", 0) == 0)
    return 2;
  if (n.rfind("utf-32", 0) == 0 || n.rfind("utf32", 0) == 0 || n.rfind("ucs-4", 0) == 0 || n.rfind("ucs4", 0) == 0)
    return 4;
  return 1;
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string convert(std::string_view in, const std::string& name, Converter& conv) {
  const std::size_t width = unit_width(name);
  const bool windows_1252 = name == "WINDOWS-1252";
  std::string out;
  out.reserve(in.size() * 2);
  std::array<char, 4096> buf;
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    std::size_t r = ::iconv(conv.get(), &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    if (errno == EILSEQ) {
      auto byte = static_cast<unsigned char>(*src);
      // The five bytes windows-1252 leaves unassigned read as the C1 controls, as browsers read them.
      if (windows_1252 && (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D))
        append_utf8(out, byte);
      else
        out += kReplacement;
      std::size_t skip = width < left ? width : left;
      src += skip;
      left -= skip;
      continue;
    }
    out += kReplacement;  // a sequence cut off by the end of the body
    break;
  }
  char* dst = buf.data();
  std::size_t room = buf.size();
  ::iconv(conv.get(), nullptr, nullptr, &dst, &room);  // the end of a stateful encoding's shift
  out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
  return is_valid_utf8(out) ? out : lossy_utf8(out);
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::string ct = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t start = ct.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    if (ct.compare(start, 8, "charset=") != 0) continue;
    std::size_t v = start + 8;
    if (v < ct.size() && ct[v] == '"') {
      std::size_t close = ct.find('"', v + 1);
      return ct.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
    }
    std::size_t stop = ct.find_first_of("; \t", v);
    return ct.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
  }
  return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string name;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return lossy_utf8(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") {
    name = "UTF-16LE";
    body.remove_prefix(2);
  } else if (body.substr(0, 2) == "\xFE\xFF") {
    name = "UTF-16BE";
    body.remove_prefix(2);
  } else {
    std::string label = charset_of(content_type);
    if (is_utf8_label(label)) return lossy_utf8(body);
    name = iconv_name(label);
  }
  if (name.empty()) return lossy_utf8(body);
  Converter conv(name);
  if (!conv.ok()) return lossy_utf8(body);  // a charset the system does not know
  return convert(body, name, conv);
}

}  // namespace pt
