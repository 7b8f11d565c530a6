/*
 * Fills and reads the table of commands: add takes only synchronous bodies and add_async_body only
 * coroutine bodies, each throwing std::logic_error for a name already present, and find and names
 * read the map back.
 */
#include "core/command.hpp"

#include <algorithm>
#include <stdexcept>

namespace pt {

void CommandTable::add(std::string name, CommandMode mode, CommandBody body) {
  if (mode != CommandMode::Sync) throw std::logic_error("an asynchronous command needs a coroutine body: " + name);
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  // The key is copied before name is moved into the spec, so the map key and CommandSpec::name
  // both hold the text.
  std::string key = name;
  commands_.emplace(std::move(key), CommandSpec{std::move(name), mode, std::move(body), {}});
}

void CommandTable::add_async_body(std::string name, AsyncCommandBody body) {
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  std::string key = name;
  commands_.emplace(std::move(key), CommandSpec{std::move(name), CommandMode::Async, {}, std::move(body)});
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : commands_) out.push_back(k);
  // Sorted because the unordered map's order is unspecified; the result is stable across runs.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pt
