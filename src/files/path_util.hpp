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

// Whether `path` lies below `dir`, by spelling alone; "." holds every relative path.
inline bool is_below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  if (dir == ".") return !path.empty() && path[0] != '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace pt
