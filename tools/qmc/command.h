// The command table of qmc: every command describes its options and
// operands, checks them before any connection is made, and runs against one
// connected firewall.  Command files register themselves at start-up, so the
// tool is exactly the set of command files that are built into it.
#pragma once

#include <map>
#include <string>
#include <vector>

class Session;

// Exit statuses, documented in the README and in `qmc --help`.
enum ExitStatus {
  kExitOk = 0,
  kExitRemote = 1,       // the firewall refused or failed the operation
  kExitUsage = 2,        // bad options or operands, or not confirmed
  kExitConnection = 3,   // unreachable, refused, broken or not responding
  kExitAuth = 4,         // the firewall did not accept the password
  kExitFleet = 5,        // several firewalls: at least one of them failed
  kExitLocal = 6,        // a local file or directory could not be read or written
  kExitInterrupted = 130,
  // exec passes the remote command's status on, so its own failures need a
  // status that a command rarely uses, as with a remote shell client.
  kExitExecFailed = 255,
};

struct OptionSpec {
  const char* long_name;   // without the leading "--"
  char short_name;         // 0 when there is none
  const char* value_name;  // nullptr for a flag
  const char* help;
  bool repeatable = false;
};

// Options and operands after parsing, options keyed by their long name.
struct Parsed {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> args;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback = "") const;
  const std::vector<std::string>& all(const std::string& name) const;
};

struct Command {
  const char* name = "";      // "ls", or "gateway start" for a subcommand
  const char* operands = "";  // synopsis of the operands, e.g. "[-l] PATTERN..."
  const char* summary = "";   // one line for the command list
  const char* details = "";   // further help text with an example
  std::vector<OptionSpec> options = {};
  int min_args = 0;
  int max_args = 0;  // -1: no limit
  // Options end at the first operand (the rest belongs to a remote command).
  bool options_first = false;
  // Runs until interrupted; SIGINT and SIGTERM end it cleanly.
  bool follows = false;
  // Asks for confirmation on a terminal (and wants --yes elsewhere).
  bool (*destructive)(const Parsed&) = nullptr;
  // What the confirmation question names, e.g. "remove /tmp/x and all it holds".
  std::string (*describe)(const Parsed&) = nullptr;
  // Checks the operands before any connection; returns an error text or "".
  std::string (*validate)(const Parsed&) = nullptr;
  // Checks the operands against the number of firewalls, before any
  // connection; returns an error text or "".
  std::string (*check_targets)(const Parsed&, size_t targets) = nullptr;
  int (*run)(Session&, const Parsed&) = nullptr;
};

// Adds a command to the table; used by the static registrars of the command
// files.
struct CommandRegistrar {
  explicit CommandRegistrar(std::vector<Command> commands);
};

const std::vector<Command>& all_commands();
// The command named by the words at argv[i] (one or two words); advances i
// past them.  nullptr when none matches.
const Command* find_command(const std::vector<std::string>& words, size_t& i);
// True when `word` starts a group of subcommands ("gateway", "log", ...).
bool is_command_group(const std::string& word);
