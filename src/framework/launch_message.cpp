#include "framework/launch_message.hpp"

#include <charconv>
#include <cstdint>

#include "core/json.hpp"

namespace pt::fw {

namespace {

// A length needs no more digits than this.
constexpr std::size_t kMaxHeader = 20;

}  // namespace

std::string encode_launch_message(const LaunchMessage& m) {
  Json args = Json::array();
  for (const auto& a : m.args) args.push_back(a);
  Json body{{"args", std::move(args)}, {"cwd", m.cwd}};
  if (!m.startup_id.empty()) body["startup_id"] = m.startup_id;
  std::string text = dump_json(body);
  return std::to_string(text.size()) + "\n" + text;
}

LaunchMessageReader::State LaunchMessageReader::refuse(std::string why) {
  error_ = std::move(why);
  buffer_.clear();
  return state_ = State::Refused;
}

LaunchMessageReader::State LaunchMessageReader::feed(std::string_view bytes) {
  if (state_ != State::Incomplete) {
    // Nothing may follow the body.
    if (state_ == State::Complete && !bytes.empty()) return refuse("bytes after the end of the message");
    return state_;
  }
  buffer_.append(bytes);
  if (!body_size_) {
    const auto nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      if (buffer_.size() > kMaxHeader) return refuse("no length line");
      return state_;
    }
    std::size_t size = 0;
    const char* first = buffer_.data();
    const char* last = first + nl;
    auto [end, ec] = std::from_chars(first, last, size);
    if (nl == 0 || ec != std::errc() || end != last) return refuse("an unreadable length line");
    if (size > max_body_) return refuse("a length of " + std::to_string(size) + " bytes, more than any launch carries");
    body_size_ = size;
    buffer_.erase(0, nl + 1);
    buffer_.reserve(size);
  }
  if (buffer_.size() < *body_size_) return state_;
  if (buffer_.size() > *body_size_) return refuse("bytes after the end of the message");

  auto v = parse_json_value(buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (!v || !v->is_object()) return refuse("a body that is not a JSON object");
  auto args = v->find("args");
  auto cwd = v->find("cwd");
  if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string())
    return refuse("a body without its arguments and working directory");
  LaunchMessage m;
  m.args.reserve(args->size());
  for (const auto& a : *args) {
    if (!a.is_string()) return refuse("an argument that is not a text");
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  if (auto id = v->find("startup_id"); id != v->end() && id->is_string()) m.startup_id = id->get<std::string>();
  message_ = std::move(m);
  return state_ = State::Complete;
}

unsigned long startup_id_time(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  const char* first = id.data() + at + 5;
  const char* last = id.data() + id.size();
  std::uint32_t time = 0;
  auto [end, ec] = std::from_chars(first, last, time);
  if (ec != std::errc() || end == first) return 0;
  return time;
}

}  // namespace pt::fw
