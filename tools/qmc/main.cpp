// qmc: administers firewalls from the shell.
//
//   qmc [global options] COMMAND [options] [operands]
//
// Global options may also follow the command.  The command runs against one
// firewall, or against several in parallel (--hosts, or --host more than
// once).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "complete.h"
#include "connect.h"
#include "help.h"
#include "interrupt.h"
#include "output.h"
#include "session.h"
#include "sys.h"

#ifndef QMC_VERSION
// The version that --version prints whenever the build does not define QMC_VERSION.
#define QMC_VERSION "0.0.0"
#endif

// A single table, built on first call, shared by both parsing passes and by take_globals. An entry
// with a null value name is a flag: parse_options records each use of it as an empty value.
const std::vector<OptionSpec>& global_options() {
  static const std::vector<OptionSpec> options = {
      {"host", 'H', "NAME[:PORT]", "profile name or address (repeat it for several)", true},
      {"hosts", 0, "FILE", "every firewall in FILE, one a line (- for stdin)"},
      {"port", 'p', "PORT", "management port (default 418)"},
      {"password-file", 0, "FILE", "read the password from the first line of FILE"},
      {"profile", 0, "FILE", "named firewalls (default ~/.config/qmc/hosts)"},
      {"jobs", 'j', "N", "firewalls worked on at once (default 8)"},
      {"timeout", 0, "SECONDS",
       "give up on a firewall that does not answer connecting or a request within SECONDS "
       "(also QMC_TIMEOUT; default: 10 to connect, the library's network time-out for a "
       "request)"},
      {"jump", 'J', "[USER@]HOST[:PORT]",
       "reach the firewall through ssh with this jump host, as ssh -J (repeat it or separate "
       "with commas for several hops, in order; none: directly); QMC_SSH names another ssh",
       true},
      {"proxy-command", 0, "CMD",
       "reach the firewall through CMD, run by /bin/sh with %h the host, %p the port and %% a "
       "% (also QMC_PROXY_COMMAND; none: directly)"},
      {"require-tunnel", 0, nullptr,
       "refuse to connect without -J or --proxy-command to an address outside the loopback and "
       "private ranges"},
      {"json", 0, nullptr, "print JSON for scripts instead of text"},
      {"yes", 'y', nullptr, "do not ask before destructive commands"},
      {"quiet", 'q', nullptr, "print only data and errors"},
      {"progress", 0, nullptr, "always draw progress bars"},
      {"no-progress", 0, nullptr, "never draw progress bars"},
      {"help", 'h', nullptr, "show help (also after a command)"},
      {"version", 'V', nullptr, "show the version"},
  };
  return options;
}

namespace {

// The message and the optional hint go to standard error. The return value is kExitUsage, so a
// caller can return the result directly.
int usage_error(const std::string& message, const char* hint) {
  fprintf(stderr, "qmc: %s\n", message.c_str());
  if (hint) fprintf(stderr, "Try '%s'.\n", hint);
  return kExitUsage;
}

// Tables are searched in the order given and the first match wins. Because main puts the command's
// table first, a command option with the same long name hides the global one.
const OptionSpec* find_long(const std::vector<const std::vector<OptionSpec>*>& tables,
                            const std::string& name) {
  for (const auto* t : tables) {
    for (const auto& o : *t) {
      if (name == o.long_name) return &o;
    }
  }
  return nullptr;
}

// Like find_long, the first table that has the letter wins.
const OptionSpec* find_short(const std::vector<const std::vector<OptionSpec>*>& tables, char c) {
  for (const auto* t : tables) {
    for (const auto& o : *t) {
      if (o.short_name == c) return &o;
    }
  }
  return nullptr;
}

// Parses options from words[i...] into `parsed`; operands are appended to
// parsed.args.  Stops at the first operand when stop_at_operand, and after
// all words otherwise.  Returns an error text or "".
std::string parse_options(const std::vector<std::string>& words, size_t& i,
                          const std::vector<const std::vector<OptionSpec>*>& tables,
                          bool stop_at_operand, Parsed& parsed) {
  bool options_done = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An operand is a word after "--", a lone "-", any single character, or anything that does not
    // start with '-'. When stop_at_operand is set, i is left on that word so the caller goes on
    // from there.
    if (options_done || w == "-" || w.size() < 2 || w[0] != '-') {
      if (stop_at_operand) return "";
      parsed.args.push_back(w);
      continue;
    }
    // When stop_at_operand is set, "--" is used up and parsing ends, so the caller takes every
    // later word as it stands. Otherwise "--" only turns all later words into operands.
    if (w == "--") {
      if (stop_at_operand) {
        ++i;
        return "";
      }
      options_done = true;
      continue;
    }
    // "--port=419" splits into the name "port" and the value "419"; "--port 419" takes its value
    // from the next word.
    if (w[1] == '-') {
      std::string name = w.substr(2), value;
      bool has_value = false;
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.erase(eq);
        has_value = true;
      }
      const OptionSpec* o = find_long(tables, name);
      if (!o) return "unknown option --" + name;
      if (!o->value_name) {
        if (has_value) return "option --" + name + " takes no value";
        // Every use is appended, so a repeated option collects all its values; take_globals keeps
        // them all for host and jump, and only the last one for the rest.
        parsed.values[name].push_back("");
        continue;
      }
      // The next word is taken as the value even if it starts with a dash, so "--port -1" gives
      // "-1".
      if (!has_value) {
        if (i + 1 >= words.size()) return "option --" + name + " needs a value";
        value = words[++i];
      }
      parsed.values[name].push_back(value);
      continue;
    }
    // Short options, possibly bundled: -ry, -j4, -j 4.
    for (size_t k = 1; k < w.size(); ++k) {
      const OptionSpec* o = find_short(tables, w[k]);
      if (!o) return std::string("unknown option -") + w[k];
      // A flag letter lets the bundle go on, so "-qy" sets both quiet and yes.
      if (!o->value_name) {
        parsed.values[o->long_name].push_back("");
        continue;
      }
      // A letter that takes a value uses the rest of the word, or else the next word. The break
      // ends the word because the rest has been used, so "-yj4" gives yes and then jobs "4".
      std::string value = w.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= words.size()) return std::string("option -") + w[k] + " needs a value";
        value = words[++i];
      }
      parsed.values[o->long_name].push_back(value);
      break;
    }
  }
  return "";
}

const char* kTimeoutText = "--timeout takes a whole number of seconds from 1 to 86400";

// The text must be a base-10 number from 1 to 86400 with nothing after it, so "5s" and "" are
// refused. strtol lets a leading blank or "+" through. On failure, seconds is left unchanged.
bool parse_timeout(const std::string& text, int& seconds) {
  char* end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || n < 1 || n > 86400) return false;
  seconds = static_cast<int>(n);
  return true;
}

// Moves the global options out of `parsed` into `g`.
std::string take_globals(Parsed& parsed, Globals& g) {
  // Options are handled in table order, so when several are wrong, the first one in the table is
  // the error reported. Single-valued options keep their last use: "--port 1 --port 2" gives "2".
  for (const auto& o : global_options()) {
    auto it = parsed.values.find(o.long_name);
    if (it == parsed.values.end()) continue;
    std::string name = o.long_name;
    const auto& v = it->second;
    if (name == "host") g.hosts.insert(g.hosts.end(), v.begin(), v.end());
    else if (name == "hosts") g.hosts_file = v.back();
    else if (name == "port") g.port = v.back();
    else if (name == "password-file") g.password_file = v.back();
    else if (name == "profile") g.profile = v.back();
    else if (name == "timeout") {
      if (!parse_timeout(v.back(), g.timeout)) return kTimeoutText;
    } else if (name == "jobs") {
      char* end = nullptr;
      long n = strtol(v.back().c_str(), &end, 10);
      // The same strtol checks as parse_timeout, but with a range of 1 to 256.
      if (v.back().empty() || *end || n < 1 || n > 256) return "--jobs takes a number from 1 to 256";
      g.jobs = static_cast<int>(n);
    } else if (name == "jump") {
      // Every -J value is split on commas, in order: "-J a,b -J c" gives hops a, b, c. An empty
      // hop, as in "a,,b", is refused.
      for (const auto& value : v) {
        std::stringstream list(value);
        std::string hop;
        while (std::getline(list, hop, ',')) {
          if (hop.empty()) return "-J: an empty jump host";
          g.jump.push_back(hop);
        }
      }
      // "none" means connect directly, so it cannot be mixed with real hops.
      if (g.jump.size() > 1 && std::find(g.jump.begin(), g.jump.end(), "none") != g.jump.end())
        return "-J none stands alone";
    } else if (name == "proxy-command") {
      if (v.back().empty()) return "--proxy-command: an empty command";
      g.proxy_command = v.back();
    } else if (name == "require-tunnel") {
      g.require_tunnel = true;
    } else if (name == "json") g.json = true;
    else if (name == "yes") g.yes = true;
    else if (name == "quiet") g.quiet = true;
    else if (name == "progress") g.progress = 1;
    else if (name == "no-progress") g.progress = 0;
    // Used options are removed, leaving only the command's own options plus help and version in
    // parsed.values.
    if (name != "help" && name != "version") parsed.values.erase(it);
  }
  // Checked only once all options are taken, because the two can appear in either order.
  if (!g.jump.empty() && !g.proxy_command.empty())
    return "-J and --proxy-command exclude each other";
  return "";
}

bool confirm(const Command& c, const Parsed& parsed, const std::vector<Target>& targets,
             const Globals& g) {
  // The prompt text is either the command's describe hook or its name, and the place is either the
  // one target's label or a count such as "3 firewalls".
  if (g.yes) return true;
  std::string what = c.describe ? c.describe(parsed) : std::string(c.name);
  std::string where = targets.size() == 1 ? targets[0].label
                                          : std::to_string(targets.size()) + " firewalls";
  // Without a terminal on standard input, the command is refused rather than waiting for an answer
  // that will not come.
  if (!sys_is_terminal(0)) {
    fprintf(stderr, "qmc: not confirmed: %s on %s (give --yes to run it without a terminal)\n",
            what.c_str(), where.c_str());
    return false;
  }
  fprintf(stderr, "qmc: %s on %s? [y/N] ", what.c_str(), where.c_str());
  fflush(stderr);
  char answer[16] = {0};
  // End of input, or any answer not starting with y or Y, including an empty line, counts as no.
  if (!fgets(answer, sizeof answer, stdin)) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

int main(int argc, char** argv) {
  sys_ignore_broken_pipe();
  sys_binary_stdio();
  std::vector<std::string> words = sys_arguments(argc, argv);
  // Hidden: the manual page is made from the help's own tables.
  if (words.size() == 1 && words[0] == "--manpage") {
    fputs(manual_page().c_str(), stdout);
    return kExitOk;
  }
  // Hidden: what the shell completion asks.
  if (!words.empty() && words[0] == "--complete") return complete_words(words);
  std::vector<const std::vector<OptionSpec>*> globals_only = {&global_options()};

  Parsed head;
  size_t i = 0;
  // The first pass knows only the global options and stops at the command word. For "qmc -q list
  // -y", head gets quiet and i stops at "list".
  std::string error = parse_options(words, i, globals_only, true, head);
  if (!error.empty()) return usage_error(error, "qmc --help");

  if (i < words.size() && words[i] == "help") {
    ++i;
    // find_command moves the index past the words it uses, so it gets a copy and i stays on the
    // name for the messages below.
    size_t k = i;
    const Command* c = find_command(words, k);
    if (c) {
      print_command_help(stdout, *c);
    } else if (i < words.size() && is_command_group(words[i])) {
      printf("usage: qmc [OPTIONS] %s SUBCOMMAND [ARGS...]\n\nSubcommands:\n", words[i].c_str());
      print_command_list(stdout, words[i]);
    } else if (i < words.size()) {
      return usage_error("unknown command '" + words[i] + "'", "qmc --help");
    } else {
      print_main_help(stdout);
    }
    return kExitOk;
  }

  // With no command, --version is checked before --help. A bare "qmc" prints the help to standard
  // error and fails as a usage error.
  if (i >= words.size()) {
    if (head.has("version")) {
      printf("qmc %s\n", QMC_VERSION);
      return kExitOk;
    }
    if (head.has("help")) {
      print_main_help(stdout);
      return kExitOk;
    }
    print_main_help(stderr);
    return kExitUsage;
  }

  // find_command has moved i past the command words; at keeps where they began, for the messages.
  size_t at = i;
  const Command* command = find_command(words, i);
  if (!command) {
    const std::string& w = words[at];
    if (is_command_group(w)) {
      // A group without a valid subcommand lists its subcommands: on standard output with success
      // when help was asked for, otherwise on standard error after an error line.
      bool wants_help = head.has("help") ||
                        (at + 1 < words.size() && (words[at + 1] == "--help" || words[at + 1] == "-h"));
      FILE* f = wants_help ? stdout : stderr;
      if (!wants_help) {
        if (at + 1 < words.size()) {
          fprintf(stderr, "qmc: unknown subcommand '%s %s'\n", w.c_str(), words[at + 1].c_str());
        } else {
          fprintf(stderr, "qmc: '%s' needs a subcommand\n", w.c_str());
        }
      }
      fprintf(f, "usage: qmc [OPTIONS] %s SUBCOMMAND [ARGS...]\n\nSubcommands:\n", w.c_str());
      print_command_list(f, w);
      return wants_help ? kExitOk : kExitUsage;
    }
    return usage_error("unknown command '" + w + "'", "qmc --help");
  }

  // Starting from head keeps the options given before the command. Later uses are appended after
  // them.
  Parsed parsed = head;
  std::vector<const std::vector<OptionSpec>*> tables = {&command->options, &global_options()};
  std::string help_hint = std::string("qmc ") + command->name + " --help";
  // Parsing stops at the first operand, and every word from there on, dashes included, becomes an
  // operand. For "qmc X -y cmd -q", the operands are "cmd" and "-q".
  if (command->options_first) {
    error = parse_options(words, i, tables, true, parsed);
    if (error.empty()) parsed.args.assign(words.begin() + static_cast<long>(i), words.end());
  } else {
    error = parse_options(words, i, tables, false, parsed);
  }
  if (!error.empty()) return usage_error(error, help_hint.c_str());

  // Help is checked before the operand counts and the validation hooks, so "qmc COMMAND --help"
  // works even with operands missing.
  if (parsed.has("help")) {
    print_command_help(stdout, *command);
    return kExitOk;
  }
  if (parsed.has("version")) {
    printf("qmc %s\n", QMC_VERSION);
    return kExitOk;
  }

  Globals globals;
  // Read before take_globals, because take_globals removes json from parsed and may fail before
  // globals.json is set. A global-option error still gives a JSON value when --json was given.
  bool json_wanted = parsed.has("json");
  error = take_globals(parsed, globals);
  if (!error.empty()) {
    usage_error(error, "qmc --help");
    if (json_wanted) Output(true, stdout).emit(error_json(kExitUsage, error, 0));
    return kExitUsage;
  }

  // From here on the output mode is known: a failure is also one JSON
  // value on standard output, and under exec its status is 255.
  bool exec = std::string(command->name) == "exec";
  // said is true when the message has already been printed, as confirm does. Under exec, every
  // failure gives kExitExecFailed, whatever status it was given.
  auto failure = [&](int status, const std::string& message, const char* hint, bool said = false) {
    if (!said) usage_error(message, hint);
    if (globals.json) Output(true, stdout).emit(error_json(status, message, 0));
    return exec ? kExitExecFailed : status;
  };

  // --timeout wins over the environment.
  if (const char* env = getenv("QMC_TIMEOUT"); env && *env && globals.timeout == 0 &&
                                               !parse_timeout(env, globals.timeout)) {
    return failure(kExitUsage, std::string("QMC_TIMEOUT: ") + kTimeoutText, nullptr);
  }

  int n = static_cast<int>(parsed.args.size());
  // A negative max_args means there is no upper limit on operands.
  if (n < command->min_args || (command->max_args >= 0 && n > command->max_args)) {
    std::string usage = std::string("usage: qmc [OPTIONS] ") + command->name + " " + command->operands;
    return failure(kExitUsage,
                   std::string(command->name) + ": " +
                       (n < command->min_args ? "missing operand" : "too many operands"),
                   usage.c_str());
  }
  if (command->validate) {
    error = command->validate(parsed);
    if (!error.empty()) return failure(kExitUsage, std::string(command->name) + ": " + error, help_hint.c_str());
  }

  std::vector<Target> targets;
  // Targets are resolved only after the operand and validate checks pass, so a usage error on the
  // command line never reads the profile or the hosts file.
  if (!resolve_targets(globals, targets, error)) return failure(kExitUsage, error, nullptr);
  // Before any traffic: not one firewall is reached without the tunnel it
  // must have.
  if (!check_tunnels(targets, error)) return failure(kExitUsage, error, nullptr);

  if (command->check_targets) {
    // This hook gets the number of resolved targets, so a command can refuse to run on several
    // firewalls.
    error = command->check_targets(parsed, targets.size());
    if (!error.empty()) return failure(kExitUsage, std::string(command->name) + ": " + error, help_hint.c_str());
  }

  // The destructive hook decides from the parsed options. The prompt comes after the targets are
  // known, so it can name them, and before any password is read.
  if (command->destructive && command->destructive(parsed) &&
      !confirm(*command, parsed, targets, globals)) {
    return failure(kExitUsage, "not confirmed", nullptr, true);
  }

  std::vector<std::string> passwords;
  if (!read_passwords(globals, targets, passwords, error)) return failure(kExitUsage, error, nullptr);

  if (command->follows) {
    // Blocked before any thread exists, so that every thread inherits the
    // mask and the command alone takes the signal with sigwait.
    sys_hold_interrupts();
  }

  // A command that follows a stream gets no handlers: it takes the signals itself with sigwait
  // under the mask set above.
  if (!command->follows) install_interrupt_handlers();
  int status = run_command(*command, parsed, globals, targets, passwords);
  // Each password is wiped after the command ends, whatever status it returns.
  for (auto& p : passwords) wipe(p);
  return status;
}
