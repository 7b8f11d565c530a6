// What a later launch hands to the running instance, and how it travels: the decimal length of
// the body, a line feed, then the body, a JSON object {"args": [...], "cwd": "...",
// "startup_id": "..."}. Readers ignore keys they do not know, so a newer launch still reaches an
// older instance; "startup_id" is written only when the launch has one, and "arg_bytes" ({index:
// hexadecimal bytes}) and "cwd_bytes" only for an argument or a folder that is not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pt::fw {

struct LaunchMessage {
  std::vector<std::string> args;
  // Empty when the launch had no usable working directory.
  std::string cwd;
  // The launcher's startup notification id (or activation token), empty when there was none.
  std::string startup_id;
  bool operator==(const LaunchMessage&) const = default;
};

// Beyond any argument list the kernel lets through (6 MiB of strings), JSON-escaped.
inline constexpr std::size_t kMaxLaunchMessage = 64u << 20;

std::string encode_launch_message(const LaunchMessage& message);

// Takes a message as it arrives, in pieces of any size.
class LaunchMessageReader {
 public:
  enum class State { Incomplete, Complete, Refused };
  explicit LaunchMessageReader(std::size_t max_body = kMaxLaunchMessage) : max_body_(max_body) {}

  State feed(std::string_view bytes);
  State state() const { return state_; }
  // Once Complete: the message. Refused: why.
  const LaunchMessage& message() const { return message_; }
  const std::string& error() const { return error_; }

 private:
  State refuse(std::string why);

  std::size_t max_body_;
  State state_ = State::Incomplete;
  std::string buffer_;
  std::optional<std::size_t> body_size_;
  LaunchMessage message_;
  std::string error_;
};

// The timestamp a startup notification id carries ("..._TIME<digits>"), 0 when it has none.
unsigned long startup_id_time(std::string_view id);

}  // namespace pt::fw
