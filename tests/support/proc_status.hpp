// A number from a /proc status file ("/proc/self/status", or a thread's
// "/proc/self/task/<tid>/status"): the value on the line "<key>:", or -1 when there is none.
#pragma once

#include <fstream>
#include <string>

namespace pt::test {

inline long proc_status_field(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = key + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

}  // namespace pt::test
