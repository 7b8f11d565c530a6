// The environment, the home directory and the temporary folder, read through a provider that
// commands get from their context (so no test calls setenv while threads read it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace pt {

struct Environment {
  // The raw bytes of a variable, or none when it is unset.
  std::function<std::optional<std::string>(const std::string&)> get;
  // The user database's home directory for the current user.
  std::function<std::optional<std::string>()> passwd_home;
  // The system temporary folder.
  std::function<std::string()> temp_dir;
  // The absolute path of this program's executable; none when the system does not tell it.
  std::function<std::optional<std::string>()> executable;
};

// The process's real environment.
Environment system_environment();

// HOME when set and not empty, else the user database's entry; none when neither has one.
std::optional<std::string> home_dir(const Environment& e);

}  // namespace pt
