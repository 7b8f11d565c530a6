// Path spelling helpers of the file commands, the folder watcher and its notifier.
#pragma once

#include <string>

namespace pt {

// Appends one component after a "/" (none doubled); nothing is normalised.
inline std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

inline std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The path with empty and "." segments left out ("W/", "W/." and "W//./" all give "W"); ".." is
// kept, since what it means depends on links on the way.
inline std::string folder_key(const std::string& p) {
  std::string out;
  const bool absolute = !p.empty() && p[0] == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    auto end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    std::string seg = p.substr(i, end - i);
    if (!seg.empty() && seg != ".") {
      if (!out.empty() && out != "/") out += '/';
      out += seg;
    } else if (out.empty() && absolute) {
      out = "/";
    }
    i = end + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// Whether `path` lies below `dir`, by spelling alone; "." holds every relative path.
inline bool is_below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  if (dir == ".") return !path.empty() && path[0] != '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Where the part of a path below `root` begins ("." holds relative paths, "/" everything).
inline std::size_t below_root_start(const std::string& root) {
  return root == "/" ? 1 : root == "." ? 0 : root.size() + 1;
}

// Whether a folder between `root` and `path` (below it), not the root itself nor the last
// name, begins with ".".
inline bool hidden_folder_between(const std::string& path, const std::string& root) {
  std::size_t start = below_root_start(root);
  auto last = path.find_last_of('/');
  if (last == std::string::npos || last < start) return false;
  for (std::size_t i = start; i < last;) {
    auto end = path.find('/', i);
    if (path[i] == '.') return true;
    i = end + 1;
  }
  return false;
}

}  // namespace pt
