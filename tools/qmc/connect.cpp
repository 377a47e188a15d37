/*
 * Turns the global options into a list of firewalls with a password for each, then runs one
 * command against them. resolve_targets reads the profile, expands the names from --host, --hosts
 * and QMC_HOST through make_target, and applies the tunnel in effect. check_tunnels then refuses
 * any tunnel that cannot be built, before a connection is made. read_passwords gives one password
 * per target, in the same order. run_command runs a single target in this process and several
 * through run_fleet, which forks one child per firewall (at most --jobs at once) and merges their
 * output, or on Windows runs them one after another.
 */
#include "connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "interrupt.h"
#include "qmapi/qmtunnel.h"
#include "sys.h"
#include "qmapi/qvutil.h"

// The bytes are overwritten in place before the string is emptied, so the characters do not linger
// in the string's buffer.
void wipe(std::string& secret) {
  if (!secret.empty()) sys_wipe(secret.data(), secret.size());
  secret.clear();
}

// Only a leading "~/" is expanded; "~" alone, "~user/x" and any path when sys_home gives an empty
// text come back unchanged. For example, "~/fw.pw" with home "/home/a" gives "/home/a/fw.pw",
// because substr(1) keeps the slash.
static std::string home_path(const std::string& path) {
  if (path.rfind("~/", 0) == 0) {
    std::string home = sys_home();
    if (!home.empty()) return home + path.substr(1);
  }
  return path;
}

// The order is --profile, then a non-empty QMC_PROFILE, then the system default; the first two get
// "~/" expanded.
std::string profile_path(const Globals& globals) {
  if (!globals.profile.empty()) return home_path(globals.profile);
  const char* env = getenv("QMC_PROFILE");
  if (env && *env) return home_path(env);
  return sys_default_profile();
}

static bool parse_port(const std::string& text, unsigned short& port) {
  // The length and digit tests come first, so stoul only ever sees one to five digits and cannot
  // throw. "65536" passes them and is refused by the range test, and so is "0".
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long v = std::stoul(text);
  if (v == 0 || v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

// Splits "host:port", "[ipv6]:port", "[ipv6]" or a bare IPv6 address; the
// port part is taken only when it is all digits.  A text with several
// colons and no brackets is an IPv6 address without a port.
static void split_host_port(const std::string& spec, std::string& host, std::string& port) {
  port.clear();
  if (!spec.empty() && spec[0] == '[') {
    size_t close = spec.find(']');
    if (close != std::string::npos) {
      std::string rest = spec.substr(close + 1);
      // The bracketed form is taken only when nothing follows "]", or when a colon and at least
      // one digit follow it. "[::1]:8443" gives host "::1" and port "8443", while "[::1]x" and
      // "[::1]:" keep the whole text as the host.
      if (rest.empty() || (rest[0] == ':' && rest.size() > 1 &&
                           rest.find_first_not_of("0123456789", 1) == std::string::npos)) {
        host = spec.substr(1, close - 1);
        if (!rest.empty()) port = rest.substr(1);
        return;
      }
    }
    host = spec;  // not an address: the name lookup says so
    return;
  }
  size_t colon = spec.rfind(':');
  // A port is split off only when there is exactly one colon with digits after it. "fw1:22" gives
  // "fw1" and "22", but "fe80::1", "fw1:" and "fw1:ssh" stay whole as the host.
  if (colon != std::string::npos && spec.find(':') == colon && colon + 1 < spec.size() &&
      spec.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    host = spec.substr(0, colon);
    port = spec.substr(colon + 1);
  } else {
    host = spec;
  }
}

// The words of a profile line: separated by white space, '"' or '\''
// quoting a stretch that may hold white space and '#' (inside double quotes
// a backslash keeps the next character), '#' outside quotes starting a
// comment.  False for an open quote.
static bool profile_words(const std::string& line, std::vector<std::string>& words) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    // '#' ends the line only when met here, outside quotes; inside quotes the inner loop consumes
    // it.
    if (ch == '#') break;
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // A quote opens a stretch even in the middle of a word, so a"b c"d yields the single word ab
    // cd. An empty pair "" still yields a word, because in_word is already set.
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != ch; ++j) {
        // Inside double quotes a backslash is dropped and the character after it is kept, whatever
        // it is; single quotes keep backslashes as they are.
        if (ch == '"' && line[j] == '\\' && j + 1 < line.size()) ++j;
        word += line[j];
      }
      // Reaching the end of the line without the closing quote counts as an open quote.
      if (j >= line.size()) return false;
      i = j;
      continue;
    }
    word += ch;
  }
  if (in_word) words.push_back(word);
  return true;
}

// One "key=value" field of a profile line.
static std::string profile_field(const std::string& key, const std::string& value, Target& t) {
  // jump= and proxy-command= each refuse when the other is already set on this line, so the second
  // of the two is refused whatever their order.
  if (key == "jump") {
    if (!t.tunnel.command.empty()) return "jump= and proxy-command= exclude each other";
    std::stringstream list(value);
    std::string hop;
    // A repeated jump= replaces the earlier hops instead of adding to them.
    t.tunnel.hops.clear();
    // getline stops at an empty piece, so "a,,b" is refused. A trailing comma, as in "a,", gives
    // no empty piece and is accepted. "jump=" alone gives no hops.
    while (std::getline(list, hop, ',')) {
      if (hop.empty()) return "jump=: an empty jump host";
      t.tunnel.hops.push_back(hop);
    }
    if (t.tunnel.hops.empty()) return "jump=: no jump host";
    t.tunnel.kind = Tunnel::Kind::jump;
    return "";
  }
  if (key == "proxy-command") {
    if (!t.tunnel.hops.empty()) return "jump= and proxy-command= exclude each other";
    if (value.empty()) return "proxy-command=: an empty command";
    t.tunnel.kind = Tunnel::Kind::proxy_command;
    t.tunnel.command = value;
    return "";
  }
  if (key == "require-tunnel") {
    if (value != "yes" && value != "no") return "require-tunnel= takes yes or no";
    t.require_tunnel = value == "yes";
    return "";
  }
  return "unknown field \"" + key + "=\" (jump, proxy-command, require-tunnel)";
}

// Only the three known keys count as fields; any other word holding '=' is treated as a positional
// word.
static bool is_field(const std::string& word, std::string& key, std::string& value) {
  size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  key = word.substr(0, eq);
  value = word.substr(eq + 1);
  return key == "jump" || key == "proxy-command" || key == "require-tunnel";
}

// A missing or unreadable file is accepted unless required. A malformed line stops the load with
// an error naming the path and the line number, and out keeps the entries of earlier lines. A
// later line with the same NAME replaces the earlier one.
bool load_profile(const std::string& path, bool required, std::map<std::string, Target>& out,
                  std::string& error) {
  std::ifstream in(sys_path(path));
  if (!in) {
    if (!required) return true;
    error = "cannot read the profile " + path + ": " + sys_error_text(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string at = path + ":" + std::to_string(number) + ": ";
    std::vector<std::string> words;
    if (!profile_words(line, words)) {
      error = at + "a quote is not closed";
      return false;
    }
    if (words.empty()) continue;
    // NAME ADDRESS[:PORT] [PASSWORD-FILE] [KEY=VALUE ...]
    std::vector<std::string> positional;
    Target t;
    bool fields = false, misplaced = false;
    for (size_t i = 0; i < words.size(); ++i) {
      std::string key, value;
      if (i >= 2 && is_field(words[i], key, value)) {
        fields = true;
        std::string why = profile_field(key, value, t);
        if (!why.empty()) {
          error = at + why;
          return false;
        }
      } else if (!fields && positional.size() < 3) {
        positional.push_back(words[i]);
      } else {
        misplaced = true;
      }
    }
    if (misplaced || positional.size() < 2) {
      error = at + "expected NAME ADDRESS[:PORT] [PASSWORD-FILE] [jump=HOPS | proxy-command=CMD] "
                   "[require-tunnel=yes]";
      return false;
    }
    t.label = positional[0];
    std::string port;
    split_host_port(positional[1], t.address, port);
    // A port is parsed only when split_host_port found one; otherwise t.port keeps the value
    // Target starts with.
    if (!port.empty() && !parse_port(port, t.port)) {
      error = at + "bad port \"" + port + "\"";
      return false;
    }
    // Only the password file gets "~/" expanded; the address is used as written.
    if (positional.size() == 3) t.password_file = home_path(positional[2]);
    out[positional[0]] = t;
  }
  return true;
}

// A spec that is exactly a profile name takes that entry whole, label included, and is never
// split. Otherwise only the host part is looked up: "fw1:2222" reuses fw1's entry under the label
// "fw1:2222", and an unknown host gives a fresh Target holding just the address.
bool make_target(const std::string& spec, const std::string& port,
                 const std::map<std::string, Target>& profile, Target& out, std::string& error) {
  std::string host, spec_port;
  auto named = profile.find(spec);
  if (named != profile.end()) {
    out = named->second;
  } else {
    split_host_port(spec, host, spec_port);
    auto by_host = profile.find(host);
    if (by_host != profile.end()) {
      out = by_host->second;
    } else {
      out = Target();
      out.address = host;
    }
    out.label = spec;
    // ":22" splits into an empty host and a port, and is refused here.
    if (host.empty()) {
      error = "empty host name in \"" + spec + "\"";
      return false;
    }
  }
  // A port in the spec wins over --port. For a profile name, spec_port stays empty, so --port
  // overrides the profile's port. With neither, the port already in out is kept.
  std::string chosen = !spec_port.empty() ? spec_port : port;
  if (!chosen.empty() && !parse_port(chosen, out.port)) {
    error = "bad port \"" + chosen + "\" (1 to 65535)";
    return false;
  }
  return true;
}

bool resolve_targets(const Globals& globals, std::vector<Target>& out, std::string& error) {
  std::map<std::string, Target> profile;
  // The profile is required only when --profile names it, so a missing default or QMC_PROFILE file
  // is not an error.
  if (!load_profile(profile_path(globals), !globals.profile.empty(), profile, error)) return false;
  std::vector<std::string> specs;
  for (const auto& h : globals.hosts) {
    // "--host fw1,fw2" names two firewalls.
    std::stringstream list(h);
    std::string one;
    while (std::getline(list, one, ',')) {
      // Empty pieces are skipped, so "fw1,,fw2," gives two specs.
      if (!one.empty()) specs.push_back(one);
    }
  }
  if (!globals.hosts_file.empty()) {
    // "-" is standard input, which not every system names as a file.
    std::ifstream file;
    if (globals.hosts_file != "-") file.open(sys_path(globals.hosts_file));
    std::istream& in = globals.hosts_file == "-" ? std::cin : file;
    if (!in) {
      error = "cannot read " + globals.hosts_file + ": " + sys_error_text(errno);
      return false;
    }
    std::string line;
    while (std::getline(in, line)) {
      // In a hosts file '#' starts a comment anywhere in a line, and each whitespace-separated
      // word is one spec, so a line may name several firewalls. No quoting applies here, unlike
      // the profile.
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string one;
      while (words >> one) specs.push_back(one);
    }
  }
  if (specs.empty()) {
    // QMC_HOST is used only when --host and --hosts gave no name, and it is taken as a single spec
    // without splitting on commas.
    const char* env = getenv("QMC_HOST");
    if (env && *env) specs.push_back(env);
  }
  if (specs.empty()) {
    error = "no firewall named: use --host NAME, --hosts FILE or set QMC_HOST";
    return false;
  }
  // The tunnel in effect: the command line's, else the profile's, else
  // QMC_PROXY_COMMAND; "none" on the command line means directly.
  Tunnel chosen;
  bool given = false;
  // --jump outranks --proxy-command. A first hop of "none" leaves chosen as a default Tunnel but
  // still sets given, which forces a direct connection even where the profile names a tunnel.
  if (!globals.jump.empty()) {
    given = true;
    if (globals.jump[0] != "none") {
      chosen.kind = Tunnel::Kind::jump;
      chosen.hops = globals.jump;
    }
  } else if (!globals.proxy_command.empty()) {
    given = true;
    if (globals.proxy_command != "none") {
      chosen.kind = Tunnel::Kind::proxy_command;
      chosen.command = globals.proxy_command;
    }
  }
  Tunnel from_env;
  // An empty QMC_PROXY_COMMAND, or one set to "none", is treated as unset.
  if (const char* env = getenv("QMC_PROXY_COMMAND"); env && *env && std::string(env) != "none") {
    from_env.kind = Tunnel::Kind::proxy_command;
    from_env.command = env;
  }
  std::set<std::string> seen;
  for (const auto& spec : specs) {
    Target t;
    // When a later spec fails, out may already hold the earlier targets.
    if (!make_target(spec, globals.port, profile, t, error)) return false;
    if (given)
      t.tunnel = chosen;
    else if (t.tunnel.kind == Tunnel::Kind::none)
      t.tunnel = from_env;
    // require-tunnel holds when either the profile line or the global option asks for it; neither
    // can switch the other off.
    t.require_tunnel = t.require_tunnel || globals.require_tunnel;
    // A target whose where() text repeats an earlier one is dropped, and the first occurrence is
    // kept in order.
    if (seen.insert(t.where()).second) out.push_back(t);
  }
  return true;
}

// Stops at the first target with a problem. The expansion and jump checks are made for their
// syntax only; the expanded command and argv are thrown away.
bool check_tunnels(const std::vector<Target>& targets, std::string& error) {
  for (const Target& t : targets) {
    // A tunnel that cannot be built is a usage error, found before any
    // connection is made.
    std::string unused;
    std::vector<std::string> argv;
    if (t.tunnel.kind == Tunnel::Kind::proxy_command &&
        !QMAPI::ExpandProxyCommand(t.tunnel.command, t.address, t.port, unused)) {
      error = t.label + ": " + t.tunnel.describe() + ": only %h, %p and %% are expanded";
      return false;
    }
    if (t.tunnel.kind == Tunnel::Kind::jump &&
        !QMAPI::JumpCommand(t.tunnel.hops, t.address, t.port, {}, argv)) {
      error = t.label + ": " + t.tunnel.describe() +
              ": each jump host is [USER@]HOST[:PORT], without white space or a leading \"-\"";
      return false;
    }
    // The address test runs only for targets that require a tunnel and have none; a target with
    // any tunnel is not checked, even when its address is public.
    if (!t.require_tunnel || t.tunnel.kind != Tunnel::Kind::none) continue;
    std::string outside, why;
    int local = QMAPI::IsSiteLocal(t.address, &outside);
    // A negative result is reported as an unresolved name, and zero as an outside address, which
    // fills outside; any positive value passes.
    if (local < 0) why = "cannot tell where it is (the name does not resolve)";
    if (local == 0) why = "its address " + outside + " is outside the loopback and private ranges";
    if (!why.empty()) {
      error = t.label + ": refusing to connect without a tunnel (--require-tunnel): " + why +
              "; reach it with -J or --proxy-command";
      return false;
    }
  }
  return true;
}

// Only the first line is the secret, without its newline and without one trailing '\r', so a file
// with Windows line ends gives the same password. An empty file gives an empty secret and still
// succeeds. Loose permissions only bring a warning on standard error.
bool read_secret_file(const std::string& path, std::string& secret, std::string& error) {
  std::ifstream in(sys_path(path), std::ios::binary);
  if (!in) {
    error = "cannot read the password file " + path + " (local): " + sys_error_text(errno);
    return false;
  }
  unsigned mode = 0;
  if (sys_open_to_others(path, &mode)) {
    fprintf(stderr, "qmc: warning: the password file %s is open to others (mode %04o); "
                    "make it yours alone: chmod 600 %s\n",
            path.c_str(), mode, path.c_str());
  }
  std::getline(in, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return true;
}

static bool prompt_password(const std::string& question, std::string& secret, std::string& error) {
  bool no_terminal = false;
  // no_terminal tells whether the failure came from having no terminal, which chooses the hint in
  // the error.
  if (sys_read_secret(question, secret, no_terminal)) return true;
  error = no_terminal ? "no password: use --password-file FILE, set QMC_PASSWORD, or run on a terminal"
                      : "no password given";
  return false;
}

bool read_passwords(const Globals& globals, const std::vector<Target>& targets,
                    std::vector<std::string>& passwords, std::string& error) {
  // passwords ends with one entry per target, by position, as run_command reads it. A failed read
  // returns at once, leaving passwords partly filled.
  passwords.assign(targets.size(), std::string());
  // --password-file serves every firewall; else each firewall's file in the
  // profile; else QMC_PASSWORD; else one prompt for those still without.
  std::string shared;
  bool have_shared = false;
  if (!globals.password_file.empty()) {
    if (!read_secret_file(home_path(globals.password_file), shared, error)) return false;
    have_shared = true;
  }
  const char* env = getenv("QMC_PASSWORD");
  std::vector<size_t> missing;
  for (size_t i = 0; i < targets.size(); ++i) {
    // have_shared is tested first, so --password-file overrides every profile file. QMC_PASSWORD
    // is used only for targets whose profile line names no file.
    if (have_shared) {
      passwords[i] = shared;
    } else if (!targets[i].password_file.empty()) {
      if (!read_secret_file(targets[i].password_file, passwords[i], error)) return false;
    } else if (env) {
      passwords[i] = env;
    } else {
      missing.push_back(i);
    }
  }
  if (!missing.empty()) {
    // Every target still without a password shares one prompt. Three of them give "Password for 3
    // firewalls: ", and the one answer is copied to each.
    std::string question =
        missing.size() == 1
            ? "Password for " + targets[missing[0]].label + ": "
            : "Password for " + std::to_string(missing.size()) + " firewalls: ";
    std::string typed;
    if (!prompt_password(question, typed, error)) return false;
    for (size_t i : missing) passwords[i] = typed;
    // Only this temporary is wiped; the copies in passwords stay for the connections.
    wipe(typed);
  }
  wipe(shared);
  return true;
}

static bool is_exec(const Command& command) { return std::string(command.name) == "exec"; }

// One command against one firewall, in this process.
static int run_one(const Command& command, const Parsed& parsed, const Globals& globals,
                   const Target& target, const std::string& password, bool fleet) {
  Output out(globals.json, stdout);
  int status;
  {
    Session session(target, out, globals, fleet);
    status = session.connect(password);
    if (status == kExitOk) {
      try {
        status = command.run(session, parsed);
      } catch (const QVException& e) {
        // A QVException from the command becomes a status through connection_lost, with errno as
        // the failing call left it.
        status = session.connection_lost(e.Code(), errno);
      }
    }
    // Under exec every other status is the remote command's own.
    if (is_exec(command) && session.failed() && status != kExitInterrupted) status = kExitExecFailed;
    // In JSON mode a failed one-shot command that printed nothing still emits one failure object,
    // so each target yields some JSON.
    if (globals.json && !command.follows && session.failed() && !out.printed()) {
      out.emit(session.failure_json(status));
    }
  }
  fflush(stdout);
  return status;
}

#if defined(_WIN32)
// Windows has no fork: the firewalls are served one after another in this
// process, each one's standard output gathered and passed on as a child's
// would be.  An interrupt ends the firewall under way and starts no more.
static int run_fleet(const Command& command, const Parsed& parsed, const Globals& globals,
                     const std::vector<Target>& targets, const std::vector<std::string>& passwords) {
  // Both streams are flushed first, so text buffered earlier is not captured as the first
  // firewall's output.
  fflush(stdout);
  fflush(stderr);
  size_t width = 0;
  // width is the longest label, used to pad the text-mode prefixes into line. With the labels
  // "fw1" and "edge2", "fw1" lines get "fw1:" and three spaces, and "edge2" lines get one.
  for (const auto& t : targets) width = std::max(width, t.label.size());
  // Lines pass straight through in text mode and for following commands; otherwise each firewall's
  // output is kept whole, to be nested in one JSON object.
  bool pass_lines = !globals.json || command.follows;
  std::vector<std::string> values(targets.size());
  std::vector<int> statuses(targets.size(), -1);
  install_interrupt_handlers();
  // The interrupt test comes before each firewall, so after an interrupt the rest keep status -1
  // and are shown as not run.
  for (size_t i = 0; i < targets.size() && !::interrupted(); ++i) {
    std::string text;
    if (sys_capture_stdout_begin() != 0) {
      fprintf(stderr, "qmc: %s: cannot start: %s\n", targets[i].label.c_str(), sys_error_text(errno));
      statuses[i] = kExitRemote;
      continue;
    }
    statuses[i] = run_one(command, parsed, globals, targets[i], passwords[i], true);
    fflush(stdout);
    sys_capture_stdout_end(text);
    if (!pass_lines) {
      values[i] = text;
      continue;
    }
    std::string out;
    size_t start = 0;
    // Text without a final newline still yields its last line, with a newline added.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      out += globals.json ? line + "\n"
                          : targets[i].label + ":" + std::string(width - targets[i].label.size() + 1, ' ') +
                                line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
  }
  bool interrupted = ::interrupted() != 0;
  if (globals.json && !command.follows) {
    Json all = Json::object();
    for (size_t i = 0; i < targets.size(); ++i) {
      std::string value = values[i];
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
      if (value.empty()) {
        Json e = Json::object();
        // A status below zero means the firewall never ran; it is shown as interrupted, with
        // status 130.
        e.set("kind", statuses[i] == kExitInterrupted || statuses[i] < 0 ? "interrupted" : "error");
        e.set("status", statuses[i] < 0 ? kExitInterrupted : statuses[i]);
        e.set("message", statuses[i] < 0 ? "not run" : "no output");
        value = Json::object().set("error", e).dump();
      }
      all.set(targets[i].label, Json::raw(value));
    }
    Output out(true, stdout);
    out.emit(all);
  }
  // Following commands run until interrupted, so for them an interrupt is the normal end and only
  // the firewalls' statuses count.
  if (interrupted && !command.follows) return kExitInterrupted;
  for (int status : statuses) {
    if (status != kExitOk) return kExitFleet;
  }
  return kExitOk;
}
#else
namespace {

// There is one entry per target, at the target's index. pid and fd stay -1 until a child starts,
// fd returns to -1 at the end of its output, and a status of -1 means never run.
struct Child {
  size_t index;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // text mode: the part line not yet printed
  std::string value;    // JSON mode: everything the child printed
  int status = -1;
};

// Retries after EINTR and after short writes; a write that returns zero or fails otherwise drops
// the rest.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Every firewall is served by a child process of its own, so that the
// connections share nothing; the parent bounds how many run at once and
// gathers their output: each line prefixed by the firewall in text mode,
// one object keyed by firewall in JSON mode.
static int run_fleet(const Command& command, const Parsed& parsed, const Globals& globals,
                     const std::vector<Target>& targets, const std::vector<std::string>& passwords) {
  fflush(stdout);
  fflush(stderr);
  size_t width = 0;
  for (const auto& t : targets) width = std::max(width, t.label.size());

  // Interrupts are taken in by the parent, which passes them on to the
  // children it has started and starts no more.
  sigset_t stop_signals, saved_mask;
  // The stop signals are blocked rather than handled, so they stay pending until the loop takes
  // them with sigtimedwait. The old mask is saved, to be restored at the end and in one-shot
  // children.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, &saved_mask);

  std::vector<Child> children(targets.size());
  size_t next = 0, running = 0, done = 0;
  bool interrupted = false;
  // A jobs value below 1 is taken as 1, so the children run one at a time.
  int jobs = std::max(1, globals.jobs);
  bool pass_lines = !globals.json || command.follows;

  // Prints every complete line in pending and keeps a trailing part line for the next read. With
  // all set, at the end of output, the part line is printed too, with a newline added. In text
  // mode it gets the label and a single space instead of the padded prefix.
  auto flush_lines = [&](Child& c, bool all) {
    if (!pass_lines) return;
    size_t start = 0, end;
    std::string text;
    while ((end = c.pending.find('\n', start)) != std::string::npos) {
      std::string line = c.pending.substr(start, end - start);
      text += globals.json ? line + "\n"
                           : targets[c.index].label + ":" +
                                 std::string(width - targets[c.index].label.size() + 1, ' ') +
                                 line + "\n";
      start = end + 1;
    }
    c.pending.erase(0, start);
    if (all && !c.pending.empty()) {
      text += globals.json ? c.pending + "\n"
                           : targets[c.index].label + ": " + c.pending + "\n";
      c.pending.clear();
    }
    write_all(STDOUT_FILENO, text);
  };

  while (done < targets.size()) {
    // Children are started until jobs of them run, every target has started or an interrupt came.
    // A failed pipe or fork counts the target as done with kExitRemote.
    while (!interrupted && running < static_cast<size_t>(jobs) && next < targets.size()) {
      Child& c = children[next];
      c.index = next++;
      int fds[2];
      if (pipe(fds) != 0) {
        fprintf(stderr, "qmc: %s: cannot start: %s\n", targets[c.index].label.c_str(),
                sys_error_text(errno));
        c.status = kExitRemote;
        ++done;
        continue;
      }
      pid_t pid = fork();
      if (pid == 0) {
        // The child keeps none of its siblings' read ends. Its own read end is closed on the next
        // lines, because c.fd is set only after the fork.
        for (const auto& other : children) {
          if (other.fd >= 0) close(other.fd);
        }
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        // Standard input becomes /dev/null, so the children never compete for the parent's
        // standard input.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
          dup2(null, STDIN_FILENO);
          close(null);
        }
        // One-shot children get the old mask back, so the SIGTERM the parent sends can end them;
        // following children keep the signals blocked, as the parent has them.
        if (!command.follows) sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        int status = run_one(command, parsed, globals, targets[c.index], passwords[c.index], true);
        fflush(stdout);
        // _exit skips the atexit handlers and the stdio buffers inherited from the parent; stdout
        // was flushed just before.
        _exit(status);
      }
      // The parent closes the write end at once, so the read end reaches end of file when the
      // child exits.
      close(fds[1]);
      if (pid < 0) {
        fprintf(stderr, "qmc: %s: cannot start: %s\n", targets[c.index].label.c_str(),
                sys_error_text(errno));
        close(fds[0]);
        c.status = kExitRemote;
        ++done;
        continue;
      }
      c.pid = pid;
      c.fd = fds[0];
      ++running;
    }
    // With no child running, the loop ends after an interrupt, leaving unstarted targets at -1;
    // otherwise it goes round to start more.
    if (running == 0) {
      if (next >= targets.size() || interrupted) break;
      continue;
    }

    std::vector<pollfd> polls;
    std::vector<Child*> owners;
    for (auto& c : children) {
      if (c.fd >= 0) {
        polls.push_back({c.fd, POLLIN, 0});
        owners.push_back(&c);
      }
    }
    // The 200 ms timeout bounds how long a pending signal waits to be seen, since blocked signals
    // do not wake poll.
    poll(polls.data(), polls.size(), 200);

    siginfo_t info;
    struct timespec zero = {0, 0};
    // Only the first stop signal acts, sending SIGTERM to every child whose pipe is still open;
    // later signals are taken from pending and have no effect.
    if (sigtimedwait(&stop_signals, &info, &zero) > 0 && !interrupted) {
      interrupted = true;
      for (auto& c : children) {
        if (c.pid > 0 && c.fd >= 0) kill(c.pid, SIGTERM);
      }
    }

    for (size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Child& c = *owners[k];
      char buf[8192];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (pass_lines) {
          c.pending.append(buf, static_cast<size_t>(n));
          flush_lines(c, false);
        } else {
          c.value.append(buf, static_cast<size_t>(n));
        }
        continue;
      }
      // End of output, or a read error, ends the child: its remaining text is printed, the pipe is
      // closed and the child is reaped.
      flush_lines(c, true);
      close(c.fd);
      c.fd = -1;
      int wstatus = 0;
      while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      // A child ended by a signal counts as interrupted (130); an exit code is passed on as it is,
      // including exec's 255.
      c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kExitInterrupted;
      --running;
      ++done;
    }
  }

  if (globals.json && !command.follows) {
    Json all = Json::object();
    for (size_t i = 0; i < targets.size(); ++i) {
      std::string value = children[i].value;
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
      // A child that printed nothing gets an error object in its place. One never started still
      // has status -1 and is shown with status 130 and "not run".
      if (value.empty()) {
        Json e = Json::object();
        e.set("kind", children[i].status == kExitInterrupted ? "interrupted" : "error");
        e.set("status", children[i].status < 0 ? kExitInterrupted : children[i].status);
        e.set("message", children[i].status < 0 ? "not run" : "no output");
        value = Json::object().set("error", e).dump();
      }
      all.set(targets[i].label, Json::raw(value));
    }
    Output out(true, stdout);
    out.emit(all);
  }
  // The old mask is restored only after the output is written, so a pending signal is delivered
  // only then.
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

  if (interrupted && !command.follows) return kExitInterrupted;
  // Any target that did not end with status 0, including the unstarted ones at -1, makes the fleet
  // status 5.
  for (const auto& c : children) {
    if (c.status != kExitOk) return kExitFleet;
  }
  return kExitOk;
}
#endif

int run_command(const Command& command, const Parsed& parsed, const Globals& globals,
                const std::vector<Target>& targets, const std::vector<std::string>& passwords) {
  // targets and passwords must have equal length. A single target runs in this process with fleet
  // false, without fork or label prefixes, so its status is the command's own rather than
  // kExitFleet.
  if (targets.size() == 1) {
    return run_one(command, parsed, globals, targets[0], passwords[0], false);
  }
  return run_fleet(command, parsed, globals, targets, passwords);
}
