/*
 * Keeps one table of commands, filled at start-up by static registrars, and finds a command in it
 * by one word or by two. Parsed's accessors answer option queries: get gives the last value given
 * and all gives every value, with one shared empty list when there is none.
 */
#include "command.h"

#include <algorithm>

std::string Parsed::get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& Parsed::all(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = values.find(name);
  return it == values.end() ? none : it->second;
}

static std::vector<Command>& table() {
  // A function-local static is built on first use, so registrars running during static
  // initialisation of other files find it ready.
  static std::vector<Command> commands;
  return commands;
}

CommandRegistrar::CommandRegistrar(std::vector<Command> commands) {
  for (auto& c : commands) table().push_back(std::move(c));
}

const std::vector<Command>& all_commands() { return table(); }

const Command* find_command(const std::vector<std::string>& words, size_t& i) {
  if (i >= words.size()) return nullptr;
  for (const auto& c : table()) {
    if (words[i] == c.name) {
      ++i;
      return &c;
    }
  }
  if (i + 1 < words.size()) {
    std::string two = words[i] + " " + words[i + 1];
    for (const auto& c : table()) {
      if (two == c.name) {
        i += 2;
        return &c;
      }
    }
  }
  return nullptr;
}

bool is_command_group(const std::string& word) {
  std::string prefix = word + " ";
  return std::any_of(table().begin(), table().end(), [&](const Command& c) {
    return std::string(c.name).rfind(prefix, 0) == 0;
  });
}
