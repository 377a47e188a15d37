// Where firewalls are and how qmc reaches them: the profile file that names
// firewalls, the targets of a command, the password sources, and the runner
// that carries one command to one firewall, or in parallel to many.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "session.h"

// The profile file: --profile, else $QMC_PROFILE, else
// $XDG_CONFIG_HOME/qmc/hosts, else ~/.config/qmc/hosts.
std::string profile_path(const Globals& globals);

// Reads a profile: one firewall a line, "NAME ADDRESS[:PORT] [PASSWORD-FILE]"
// and then optional fields "jump=HOPS", "proxy-command=CMD" (quoted with
// '"' or "'" when it holds white space) and "require-tunnel=yes"; "#"
// outside quotes starts a comment.  A missing file is an empty profile unless `required`.
bool load_profile(const std::string& path, bool required, std::map<std::string, Target>& out,
                  std::string& error);

// "fw1", "10.0.0.1:5418": a name of the profile, or an address with an
// optional port.  `port` is --port (empty: the profile's or 418).
bool make_target(const std::string& spec, const std::string& port,
                 const std::map<std::string, Target>& profile, Target& out, std::string& error);

// The targets named by --host and --hosts, in order, without duplicates.
bool resolve_targets(const Globals& globals, std::vector<Target>& out, std::string& error);

// --require-tunnel and the profile's require-tunnel=yes: false, with the
// reason, when a target that needs a tunnel has none and an address outside
// the loopback and private ranges.  Runs before any connection.
bool check_tunnels(const std::vector<Target>& targets, std::string& error);

// The password of each target: from --password-file, $QMC_PASSWORD, the
// target's password file in the profile, or one prompt without echo on the
// terminal for all the targets that have none.  Never from the command line.
bool read_passwords(const Globals& globals, const std::vector<Target>& targets,
                    std::vector<std::string>& passwords, std::string& error);

// The first line of a file without its line end.
bool read_secret_file(const std::string& path, std::string& secret, std::string& error);

// Runs the command against every target and returns the exit status.
int run_command(const Command& command, const Parsed& parsed, const Globals& globals,
                const std::vector<Target>& targets, const std::vector<std::string>& passwords);

// Wipes a secret in a way the compiler keeps.
void wipe(std::string& secret);
