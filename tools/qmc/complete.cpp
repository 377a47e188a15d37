#include "complete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include "command.h"
#include "connect.h"
#include "help.h"
#include "output.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qvutil.h"
#include "session.h"
#include "sys.h"

namespace {

// A remote listing is a convenience for a person at the keyboard: it gives
// up quickly, and the whole completion ends within kHardLimitSeconds even
// if the library's own bounds were longer.
const int kRemoteSeconds = 2;
const unsigned kHardLimitSeconds = 3;
// Beyond this many matches, directories are not told apart (one request
// each would make a slow link slower).
const size_t kMostStats = 64;

enum class Kind { Words, Files, Remote, None };

struct Line {
  Globals globals;
  const Command* command = nullptr;
  bool help = false;  // "qmc help ..."
  std::string group;  // "gateway" typed, its subcommand not yet
  std::vector<std::string> operands;
  bool options_done = false;
  const OptionSpec* wants_value = nullptr;  // the option before the current word
  bool unknown = false;                     // a word qmc would refuse: offer nothing
};

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

const OptionSpec* find_option(const Line& l, const std::string& long_name, char short_name) {
  std::vector<const std::vector<OptionSpec>*> tables = {&global_options()};
  if (l.command) tables.push_back(&l.command->options);
  for (const auto* t : tables) {
    for (const auto& o : *t) {
      if (short_name ? o.short_name == short_name : long_name == o.long_name) return &o;
    }
  }
  return nullptr;
}

void take_value(Line& l, const OptionSpec& o, const std::string& value) {
  std::string name = o.long_name;
  if (name == "host")
    l.globals.hosts.push_back(value);
  else if (name == "hosts")
    l.globals.hosts_file = value;
  else if (name == "port")
    l.globals.port = value;
  else if (name == "password-file")
    l.globals.password_file = value;
  else if (name == "profile")
    l.globals.profile = value;
}

// An option word: records its value, or that the next word is its value.
void take_option(Line& l, const std::string& w) {
  if (starts_with(w, "--")) {
    size_t eq = w.find('=');
    const OptionSpec* o = find_option(l, w.substr(2, eq == std::string::npos ? eq : eq - 2), 0);
    if (!o) return;
    if (o->value_name && eq == std::string::npos)
      l.wants_value = o;
    else if (o->value_name)
      take_value(l, *o, w.substr(eq + 1));
    return;
  }
  for (size_t k = 1; k < w.size(); ++k) {
    const OptionSpec* o = find_option(l, "", w[k]);
    if (!o || !o->value_name) continue;
    if (k + 1 < w.size())
      take_value(l, *o, w.substr(k + 1));
    else
      l.wants_value = o;
    return;
  }
}

void take_word(Line& l, const std::string& w) {
  if (l.wants_value) {
    take_value(l, *l.wants_value, w);
    l.wants_value = nullptr;
    return;
  }
  bool exec_operands = l.command && l.command->options_first && !l.operands.empty();
  if (!l.options_done && !exec_operands && w == "--") {
    l.options_done = true;
    return;
  }
  if (!l.options_done && !exec_operands && w.size() > 1 && w[0] == '-') {
    take_option(l, w);
    return;
  }
  if (l.command) {
    l.operands.push_back(w);
    return;
  }
  if (!l.help && l.group.empty() && w == "help") {
    l.help = true;
    return;
  }
  std::vector<std::string> words = {w};
  if (!l.group.empty()) words.insert(words.begin(), l.group);
  size_t i = 0;
  if (const Command* c = find_command(words, i); c && i == words.size()) {
    l.command = c;
    l.group.clear();
  } else if (l.group.empty() && is_command_group(w)) {
    l.group = w;
  } else {
    l.unknown = true;
  }
}

// The operand slots of a command from its synopsis: "[-r] [--text] LOCAL...
// [REMOTE]" gives LOCAL, REMOTE.  The operand at `index` takes the slot of
// that number, the last slot for any beyond.
std::string operand_slot(const Command& c, size_t index) {
  std::vector<std::string> slots;
  std::istringstream words(c.operands);
  std::string w;
  while (words >> w) {
    w.erase(std::remove_if(w.begin(), w.end(), [](char ch) { return ch == '[' || ch == ']'; }),
            w.end());
    if (w.empty() || w[0] == '-') continue;
    slots.push_back(w.substr(0, w.find_first_of(".|")));
  }
  if (slots.empty()) return "";
  return slots[std::min(index, slots.size() - 1)];
}

Kind kind_of_slot(const std::string& slot) {
  if (slot == "LOCAL" || slot == "FILE") return Kind::Files;
  if (slot == "REMOTE" || slot == "PATH" || slot == "PATTERN" || slot == "FROM" || slot == "TO") {
    return Kind::Remote;
  }
  return Kind::None;
}

void print(Kind kind, const std::vector<std::string>& candidates) {
  static const char* names[] = {"words", "files", "remote", "none"};
  std::string out = std::string(names[static_cast<int>(kind)]) + "\n";
  for (const auto& c : candidates) out += c + "\n";
  fputs(out.c_str(), stdout);
}

std::vector<std::string> matching(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& w : all) {
    if (starts_with(w, prefix) && seen.insert(w).second) out.push_back(w);
  }
  return out;
}

std::vector<std::string> profile_names(const Line& l) {
  std::map<std::string, Target> profile;
  std::string error;
  load_profile(profile_path(l.globals), false, profile, error);
  std::vector<std::string> names;
  for (const auto& [name, target] : profile) names.push_back(name);
  return names;
}

// The password without asking anyone, in qmc's order of sources; false
// when only a prompt would give one.
bool quiet_password(const Line& l, const Target& t, std::string& password) {
  std::string error;
  if (!l.globals.password_file.empty()) {
    std::string path = l.globals.password_file;
    if (starts_with(path, "~/") && getenv("HOME")) path = getenv("HOME") + path.substr(1);
    return read_secret_file(path, password, error);
  }
  if (!t.password_file.empty()) return read_secret_file(t.password_file, password, error);
  if (const char* env = getenv("QMC_PASSWORD")) {
    password = env;
    return true;
  }
  return false;
}

std::vector<std::string> remote_paths(const Line& l, const std::string& prefix) {
  std::string spec;
  if (!l.globals.hosts.empty())
    spec = l.globals.hosts.front();
  else if (const char* env = getenv("QMC_HOST"))
    spec = env;
  spec = spec.substr(0, spec.find(','));
  if (spec.empty()) return {};
  std::map<std::string, Target> profile;
  std::string error;
  load_profile(profile_path(l.globals), false, profile, error);
  Target t;
  if (!make_target(spec, l.globals.port, profile, t, error)) return {};
  std::string password;
  if (!quiet_password(l, t, password)) return {};

  size_t slash = prefix.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::string base = prefix.substr(dir.size());
  std::vector<std::string> found;
  try {
    // The connection is made as every command makes it, so that whatever
    // a command's connection goes through, this one does too.
    Globals quick = l.globals;
    quick.timeout = kRemoteSeconds;
    Output out(false, stderr);
    Session session(t, out, quick, false);
    int status = session.connect(password);
    wipe(password);
    if (status != kExitOk) return {};
    FirewallAdmin& admin = session.admin();
    // The listing of the directory itself: a wildcard would list the
    // contents of every directory it matched instead of its name.
    std::vector<std::string> names;
    if (!admin.FEnum(dir.empty() ? "." : dir, names)) return {};
    std::sort(names.begin(), names.end());
    std::vector<std::string> matches;
    for (const auto& name : names) {
      if (name != "." && name != ".." && starts_with(name, base)) matches.push_back(name);
    }
    for (const auto& name : matches) {
      std::string path = dir + name;
      struct stat st {};
      if (matches.size() <= kMostStats && admin.FStat(path, st) && S_ISDIR(st.st_mode)) path += "/";
      found.push_back(path);
    }
  } catch (...) {
    return {};
  }
  return found;
}

}  // namespace

int complete_words(const std::vector<std::string>& args) {
  // Nothing may reach the command line being edited, and the shell must
  // never wait long.
  if (!freopen(sys_null_device(), "w", stderr)) return kExitLocal;
  sys_end_after(kHardLimitSeconds);
  size_t index = 0;
  if (args.size() < 2 || !(std::istringstream(args[1]) >> index)) return kExitUsage;
  std::vector<std::string> words(args.begin() + 2, args.end());
  std::string cur = index < words.size() ? words[index] : "";

  Line l;
  for (size_t i = 0; i < index && i < words.size(); ++i) take_word(l, words[i]);

  const OptionSpec* value_of = l.wants_value;
  if (!value_of && !l.options_done && starts_with(cur, "--") &&
      cur.find('=') != std::string::npos) {
    value_of = find_option(l, cur.substr(2, cur.find('=') - 2), 0);
    cur = cur.substr(cur.find('=') + 1);
    if (!value_of) return print(Kind::None, {}), kExitOk;
  }
  if (value_of) {
    std::string value = value_of->value_name ? value_of->value_name : "";
    if (std::string(value_of->long_name) == "host") {
      print(Kind::Words, matching(profile_names(l), cur));
    } else {
      Kind k = kind_of_slot(value);
      if (k == Kind::Remote && l.command)
        print(k, remote_paths(l, cur));
      else
        print(k == Kind::Remote ? Kind::None : k, {});
    }
    return kExitOk;
  }
  if (l.unknown) return print(Kind::None, {}), kExitOk;

  bool exec_operands = l.command && l.command->options_first && !l.operands.empty();
  if (!l.options_done && !exec_operands && starts_with(cur, "-")) {
    std::vector<std::string> names;
    if (l.command) {
      for (const auto& o : l.command->options) names.push_back(std::string("--") + o.long_name);
    }
    for (const auto& o : global_options()) names.push_back(std::string("--") + o.long_name);
    print(Kind::Words, matching(names, cur));
    return kExitOk;
  }
  if (!l.command) {
    std::vector<std::string> names;
    for (const Command* c : ordered_commands()) {
      std::string name = c->name;
      if (l.group.empty())
        names.push_back(name.substr(0, name.find(' ')));
      else if (starts_with(name, l.group + " "))
        names.push_back(name.substr(l.group.size() + 1));
    }
    if (l.group.empty() && !l.help) names.push_back("help");
    print(Kind::Words, matching(names, cur));
    return kExitOk;
  }
  if (l.help) return print(Kind::None, {}), kExitOk;
  Kind k = kind_of_slot(operand_slot(*l.command, l.operands.size()));
  if (k == Kind::Remote)
    print(k, remote_paths(l, cur));
  else
    print(k, {});
  return kExitOk;
}
