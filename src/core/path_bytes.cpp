#include "core/path_bytes.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "core/utf8.hpp"

namespace pt {
namespace {

// Enough for a burst of such names in a watched folder before the page sends them back.
constexpr std::size_t kRemembered = 20'000;

std::mutex g_mutex;
std::map<std::string, std::string> g_bytes;  // path text -> the bytes it stands for
std::deque<std::string> g_order;

}  // namespace

std::string path_text_for_page(const std::string& raw) {
  std::string text = lossy_utf8(raw);
  if (text == raw) return text;
  std::lock_guard lock(g_mutex);
  if (g_bytes.insert_or_assign(text, raw).second) {
    g_order.push_back(text);
    if (g_order.size() > kRemembered) {
      g_bytes.erase(g_order.front());
      g_order.pop_front();
    }
  }
  return text;
}

std::optional<std::string> path_bytes_of(const std::string& text) {
  std::lock_guard lock(g_mutex);
  auto it = g_bytes.find(text);
  if (it == g_bytes.end()) return std::nullopt;
  return it->second;
}

}  // namespace pt
