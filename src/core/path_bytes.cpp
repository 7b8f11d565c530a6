#include "core/path_bytes.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "core/utf8.hpp"

namespace pt {
namespace {

// Enough for a burst of such names in a watched folder before the page sends them back.
constexpr std::size_t kRemembered = 20'000;

// Made at its first use, not by a static initialiser (whose failure nothing could catch), and
// never destroyed, so that a watcher's or an upload's thread still running at exit finds it whole.
struct Remembered {
  std::mutex mutex;
  std::map<std::string, std::string> bytes;  // path text -> the bytes it stands for
  std::deque<std::string> order;
};

Remembered& remembered() {
  static auto* kept = new Remembered;
  return *kept;
}

}  // namespace

std::string path_text_for_page(const std::string& raw) {
  std::string text = lossy_utf8(raw);
  if (text == raw) return text;
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  if (r.bytes.insert_or_assign(text, raw).second) {
    r.order.push_back(text);
    if (r.order.size() > kRemembered) {
      r.bytes.erase(r.order.front());
      r.order.pop_front();
    }
  }
  return text;
}

std::optional<std::string> path_bytes_of(const std::string& text) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  auto it = r.bytes.find(text);
  if (it == r.bytes.end()) return std::nullopt;
  return it->second;
}

}  // namespace pt
