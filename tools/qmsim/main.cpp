// qmsim: runs the firewall emulator until interrupted.  Its options, the
// scenarios and the notes of its manual page are the tables and texts
// below; `qmsim --help` and `qmsim --manpage` print them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qmsim.h"
#include "roff.h"
#include "sim_sys.h"

#ifndef QMSIM_VERSION
#define QMSIM_VERSION "0.0.0"
#endif

namespace {

// What the options fill in.
struct Settings {
  // Options go straight into the server's Options; the password file's path is held apart because
  // the file is read only after every option has been parsed.
  qmsim::Options options;
  std::string password_file;
};

// An option of the command line: its help, and how it sets its value (an
// error text, or "" when the value is good).
struct SimOption {
  // Matched against the argument with "--" put in front, so "root" answers to "--root".
  const char* name;   // without the leading "--"
  // A non-null value makes main take the next argument (or the text after '=') as the value; a
  // flag given "=value" is a usage error.
  const char* value;  // nullptr for a flag
  const char* help;
  // Null for help and version, which main handles before the table lookup; the lookup skips
  // entries without apply.
  std::string (*apply)(const std::string& value, Settings& s);
};

struct Scenario {
  // Shown as given in the help and the manual page only; parsing is done by ApplyScenario, so the
  // two must be kept in step by hand.
  const char* name;  // NAME or NAME=N as it is given
  const char* help;
};

// The help's and the page's texts.  Plain text: paragraphs separated by a
// blank line, literal lines indented by two spaces, two blanks after a
// sentence's full stop.

const char* kPurpose = "emulate a firewall's management services";

#ifdef _WIN32
// Joined into kSummary and kStatuses by adjacent string literal concatenation at compile time, so
// each platform's texts name its own stop signals.
#define QMSIM_STOP "Ctrl-C, Ctrl-Break or the console closing"
#else
#define QMSIM_STOP "SIGINT or SIGTERM"
#endif

// Used twice: wrapped to 79 columns at the top of --help, and as the DESCRIPTION of the manual
// page.
const char* kSummary =
    "Emulates a firewall's management service on this machine, for development, "
    "demonstrations and tests: files, commands, the gateway control service, the "
    "configuration lock and the log.  It serves until interrupted (" QMSIM_STOP ").";

// Only the manual page uses this; roff::paragraphs splits it at blank lines. The #ifdef inside the
// literal chooses one of two sentence openings, and both join the same shared remainder.
const char* kDescriptionMore =
    "The emulated firewall's file system is the directory given by --root, which is "
    "created when missing: file requests are confined to it, and its install, state and log "
    "directories are laid out on start.  At start qmsim prints where it is, one item a line, "
    "for scripts to read:\n"
    "  qmsim listening on 127.0.0.1 port 41803\n"
    "  gateway control on port 41801\n"
    "  root /tmp/fw\n"
    "The gateway control service listens two ports below the management port.\n"
    "\n"
    "The password comes from --password-file (its first line) or from the environment "
    "variable QMSIM_PASSWORD; never from the command line, where other users of the machine "
    "could read it.\n"
    "\n"
    "Protection modes.  By default the connection is protected by the password alone.  "
    "--negotiate makes the server ask for key negotiation and name the cipher by its "
    "selector character: D (DES), R (RC2/40), or another byte (the default cipher); 3 and d "
    "are refused by the client, for tests.\n"
    "\n"
#ifdef _WIN32
    "Personalities.  --system unix (the default) performs the command lines the library "
    "sends a Unix firewall itself and runs any other through cmd.exe; --system nt "
#else
    "Personalities.  --system unix (the default) runs commands through /bin/sh; --system nt "
#endif
    "answers as a Windows NT firewall, with a built-in interpreter of the command lines that "
    "system is sent (nothing reaches a shell), CR LF line ends, text-mode file access and a "
    "restartable management service.  --model names the model: QA300 and QA500 are "
    "appliances, which alone may be halted and rebooted.\n"
    "\n"
    "Link emulation.  --latency and --bandwidth emulate a distant firewall: every reply comes "
    "MS milliseconds of round trip later (each connection on its own, so that parallel "
    "connections overlap as on a real link), and all connections together carry at most "
    "MBIT megabits a second in each direction.";

#ifdef _WIN32
// On Windows --help prints these notes in full, paragraph by paragraph, as well as the manual
// page's SAFETY section.
const char* kSafety =
    "Commands of the Unix personality that are not the library's own command lines run "
    "through cmd.exe on this machine, in the root directory, as the user who runs qmsim.  "
    "Windows has no private view of the root for them: they see and may change every file "
    "that user may, by this machine's paths, and nothing confines them to the root.  Do not "
    "run qmsim as an administrator, and do not let it listen beyond the loopback interface "
    "unless every user who can reach it may run commands as that user.\n"
    "\n"
    "qmsim listens on 127.0.0.1 unless --listen says otherwise, requires the password, "
    "bounds every command in time (--command-timeout; the command and every process it "
    "started are ended together), and never hands a halt, reboot, poweroff, shutdown or init "
    "command to the interpreter, in any spelling or path (shutdown.exe, "
    "C:\\Windows\\System32\\SHUTDOWN.EXE, shut^down): it recognises them and simulates "
    "them.";
#else
// Here the notes reach only the manual page; --help points to 'man qmsim' for them.
const char* kSafety =
    "Commands of the Unix personality run through /bin/sh on this machine, as the user who "
    "runs qmsim.  They run in a private view whose \"/\" is the root (a user and mount "
    "namespace made by bwrap), so that they see the files the file requests see, by the "
    "same paths.  Where this machine does not allow it, qmsim says so at start and commands "
    "see this machine's files; --host-view asks for that from the start.  Do not run qmsim "
    "as root, and do not let it listen beyond the loopback interface unless every user who "
    "can reach it may run commands as that user.\n"
    "\n"
    "qmsim listens on 127.0.0.1 unless --listen says otherwise, requires the password, "
    "bounds every command in time (--command-timeout), and never hands a halt, reboot, "
    "poweroff, shutdown or init command to the shell, in any spelling or path: it recognises "
    "them and simulates them.";
#endif

const char* kEnvironment =
    "The management password, when --password-file is not given.";

struct Status {
  int code;
  const char* text;
};

// These must match the codes main returns: 0 after the wait or for help and version, 1 for an
// unreadable password file or a failed Server::Start, 2 from UsageError or when no password is
// found.
const Status kStatuses[] = {
    {0, "stopped by " QMSIM_STOP ", or --help or --version"},
    {1, "could not start: the password file cannot be read, or the root or the port cannot be used"},
    {2, "usage error, or no password"},
};

const char* kExamples =
    "An emulated firewall on a free port, and qmc against it:\n"
    "  (umask 077; echo secret > pw)\n"
    "  qmsim --root /tmp/fw --port 0 --password-file pw\n"
    "  qmc --host 127.0.0.1:PORT --password-file pw info\n"
    "A distant Windows NT firewall that writes three log records a second:\n"
    "  QMSIM_PASSWORD=secret qmsim --root /tmp/nt --system nt --latency 120 \\\n"
    "      --bandwidth 10 --log-rate 3\n"
    "A firewall that stops answering after the tenth request:\n"
    "  qmsim --root /tmp/fw --password-file pw --scenario silent-after=10\n";

// Written into the page's .TH line by roff::title.
const char* kPageDate = "December 2026";

// Help texts only; the names and N conditions accepted are decided in ApplyScenario.
const Scenario kScenarios[] = {
    {"close-on-accept", "accept a connection, then close it at once"},
    {"silence[=SECONDS]", "accept, then never send anything (and close after SECONDS)"},
    {"challenge-length=N", "send a challenge frame of message length N"},
    {"bad-challenge-digest", "send a challenge with a wrong digest"},
    {"refuse", "refuse the connection in the challenge"},
    {"bad-reply-echo", "replies carry a wrong challenge echo"},
    {"bad-reply-digest", "replies carry a wrong digest"},
    {"stat-16-bytes", "status replies carry 16 data bytes"},
    {"drop-after=N", "close the connection instead of answering request N+1"},
    {"silent-after=N", "answer nothing from request N+1 on, the connection kept open"},
    {"negotiation-cut=N", "in key negotiation, close after N bytes of the first message"},
    {"max-block=N", "an older firewall: refuse reads and writes of more than N bytes (EINVAL)"},
    {"max-connections=N", "an older firewall: close connections beyond N at a time at once"},
};

// Sets value from strtod and returns "" or the error text. The value is set even when the text is
// rejected; the callers store it, but main stops on the error before the value is used.
std::string number_of(const std::string& text, const char* name, double top, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Rejects empty text, trailing characters ("12ms" leaves end on 'm'), negatives, anything above
  // top, and NaN, since !(value >= 0) is also true for NaN. "inf" parses but fails value > top.
  if (text.empty() || *end != '\0' || !(value >= 0) || value > top) {
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", top);
    // %g prints the bound without a fraction: 60000 gives "--latency wants a number from 0 to
    // 60000".
    return std::string("--") + name + " wants a number from 0 to " + bound;
  }
  return "";
}

// Splits at the first '=' and reads the value with atoi, so non-numeric text gives 0. Names that
// need N also need n > 0, so "drop-after=abc" or "drop-after=0" falls through to false and becomes
// "unknown scenario". Names that take no value ignore one if it is given.
bool ApplyScenario(const std::string& spec, qmsim::Scenario& s) {
  std::string name = spec, value;
  size_t eq = spec.find('=');
  if (eq != std::string::npos) {
    name = spec.substr(0, eq);
    value = spec.substr(eq + 1);
  }
  int n = value.empty() ? 0 : std::atoi(value.c_str());
  if (name == "close-on-accept") s.close_on_accept = true;
  else if (name == "silence") {
    s.silence = true;
    // Seconds to milliseconds: "silence=5" gives 5000; a bare "silence" gives 0.
    s.silence_ms = n * 1000;
  }
  else if (name == "challenge-length" && !value.empty()) s.challenge_length = n;
  else if (name == "bad-challenge-digest") s.bad_challenge_digest = true;
  else if (name == "refuse") s.refuse = true;
  else if (name == "bad-reply-echo") s.bad_reply_echo = true;
  else if (name == "bad-reply-digest") s.bad_reply_digest = true;
  else if (name == "stat-16-bytes") s.stat_16_bytes = true;
  else if (name == "drop-after" && n > 0) s.drop_after_requests = n;
  else if (name == "silent-after" && n > 0) s.silent_after_requests = n;
  else if (name == "negotiation-cut" && n > 0) s.negotiation_cut = n;
  else if (name == "max-block" && n > 0) s.max_block = n;
  else if (name == "max-connections" && n > 0) s.max_connections = n;
  else return false;
  return true;
}

// Built once on the first call as a function-local static. The order of entries is the order of
// the usage line, the help and the manual page's OPTIONS.
const std::vector<SimOption>& sim_options() {
  static const std::vector<SimOption> options = {
      {"root", "DIR", "the firewall's file system (required; created when missing)",
       [](const std::string& v, Settings& s) { s.options.root = v; return std::string(); }},
      {"port", "N", "management port (default 0: a free port, printed at start)",
       [](const std::string& v, Settings& s) {
         s.options.port = static_cast<uint16_t>(std::atoi(v.c_str()));
         return std::string();
       }},
      {"listen", "ADDR",
       "the address to listen on, in numbers of either family: 127.0.0.1 (the default), ::1, "
       "or another of this machine's",
       [](const std::string& v, Settings& s) { s.options.listen_address = v; return std::string(); }},
      {"password-file", "FILE", "read the password from the first line of FILE",
       [](const std::string& v, Settings& s) { s.password_file = v; return std::string(); }},
      {"hostname", "NAME", "the firewall's host name (default qmsim.example.com)",
       [](const std::string& v, Settings& s) { s.options.host_name = v; return std::string(); }},
      {"address", "ADDR", "the firewall's own address in its description (default 127.0.0.1)",
       [](const std::string& v, Settings& s) { s.options.host_address = v; return std::string(); }},
      {"model", "NAME", "the model in the version line (default QF200; QA300 and QA500 are "
                        "appliances)",
       [](const std::string& v, Settings& s) { s.options.model = v; return std::string(); }},
      {"firmware", "VERSION", "the firmware version (default 5.1.2)",
       [](const std::string& v, Settings& s) { s.options.version = v; return std::string(); }},
      {"command-timeout", "SECONDS", "kill a command after SECONDS (default 30)",
       [](const std::string& v, Settings& s) {
         // Whole seconds only, since atoi stops at a '.': "2.5" gives 2000 ms.
         s.options.command_timeout_ms = std::atoi(v.c_str()) * 1000;
         return std::string();
       }},
      {"system", "unix|nt", "the personality: a Unix or a Windows NT firewall (default unix)",
       [](const std::string& v, Settings& s) {
         if (v == "unix") s.options.personality = qmsim::Personality::Unix;
         else if (v == "nt") s.options.personality = qmsim::Personality::WindowsNT;
         else return std::string("--system wants unix or nt");
         return std::string();
       }},
      {"clock-skew", "SECONDS", "the firewall's clock runs SECONDS ahead of this machine's",
       [](const std::string& v, Settings& s) {
         s.options.clock_skew = std::atol(v.c_str());
         return std::string();
       }},
      {"log-rate", "RECORDS-PER-SECOND", "append records to the firewall's log at this rate",
       [](const std::string& v, Settings& s) {
         s.options.log_rate = std::atof(v.c_str());
         return std::string();
       }},
      {"scenario", "NAME[=N]", "misbehave in one precise way (see SCENARIOS); repeatable",
       [](const std::string& v, Settings& s) {
         // Each --scenario sets one more field of the same Scenario, so several can be combined.
         // An earlier value of the same name is overwritten.
         return ApplyScenario(v, s.options.scenario) ? std::string()
                                                      : "unknown scenario '" + v + "'";
       }},
      {"negotiate", "D|R|3|d", "ask for key negotiation with this cipher selector",
       [](const std::string& v, Settings& s) {
         // Exactly one character is required, but any character is accepted: D and R pick ciphers,
         // 3 and d are the ones the client refuses, and the description says any other byte means
         // the default cipher.
         if (v.size() != 1) return std::string("--negotiate wants one selector character");
         s.options.negotiate = v[0];
         return std::string();
       }},
      {"host-view", nullptr, "commands see this machine's files instead of the root as /",
       [](const std::string&, Settings& s) {
         // Overrides the RootAsSlash default that main sets before parsing begins.
         s.options.command_view = qmsim::CommandView::Host;
         return std::string();
       }},
      // At most a minute of round trip and 100 Gbit/s: beyond either the
      // number is a typing error, not a link.
      {"latency", "MS", "add MS milliseconds of round trip to every reply (0 to 60000)",
       [](const std::string& v, Settings& s) {
         double value = 0;
         std::string error = number_of(v, "latency", 60000, value);
         // The fraction is dropped: "12.7" becomes 12 ms.
         s.options.link.latency_ms = static_cast<int>(value);
         return error;
       }},
      {"bandwidth", "MBIT", "carry at most MBIT megabits a second each way (0 to 100000)",
       [](const std::string& v, Settings& s) {
         double value = 0;
         std::string error = number_of(v, "bandwidth", 100000, value);
         // Kept as a double, so fractional megabits such as 0.5 survive.
         s.options.link.bandwidth_mbit = value;
         return error;
       }},
      {"help", nullptr, "show this help", nullptr},
      {"version", nullptr, "show the version", nullptr},
  };
  return options;
}

// "--latency MS" for an option with a value, "--host-view" for a flag.
std::string label(const SimOption& o) {
  return std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
}

// Root is shown without brackets because it is required; scenario gets "..." because it is
// repeatable. Continuation lines start with 12 spaces, the length of "usage: qmsim", so items line
// up under the first.
void PrintUsage(FILE* f) {
  std::string line = "usage: qmsim";
  std::string out;
  for (const auto& o : sim_options()) {
    std::string item = std::string(std::strcmp(o.name, "root") == 0 ? "" : "[") + label(o) +
                       (std::strcmp(o.name, "root") == 0 ? "" : "]") +
                       (std::strcmp(o.name, "scenario") == 0 ? "..." : "");
    // The length is tested before appending, so a line passes 79 columns only when a single item
    // is longer than that by itself.
    if (line.size() + 1 + item.size() > 79) {
      out += line + "\n";
      line = "            ";
    }
    line += " " + item;
  }
  std::fprintf(f, "%s%s\nTry 'qmsim --help'.\n", out.c_str(), line.c_str());
}

void PrintHelp(FILE* f) {
  std::fprintf(f, "usage: qmsim --root DIR [OPTIONS]\n\n%s\nOptions:\n",
               roff::wrap(kSummary, 79, 0).c_str());
  // The widest label sets the help column, capped at 28. "--log-rate RECORDS-PER-SECOND" is 29
  // characters, so it is printed alone and its help starts on the next line.
  size_t width = 0;
  for (const auto& o : sim_options()) width = std::max(width, label(o).size());
  width = std::min<size_t>(width, 28);
  for (const auto& o : sim_options()) {
    std::string l = label(o);
    std::string text = "  " + l;
    // Help starts at column width+4: two spaces of indent, the label, and at least two spaces of
    // padding. With width 28 that is column 32, and the help is wrapped to 79-32 = 47 columns.
    text += l.size() > width ? "\n" + std::string(width + 4, ' ')
                             : std::string(width - l.size() + 2, ' ');
    text += roff::wrap(o.help, 79 - width - 4, width + 4);
    std::fputs(text.c_str(), f);
  }
  std::fprintf(f, "\nScenarios:\n");
  for (const auto& sc : kScenarios) {
    // "  " plus a name padded to 22 places the help at column 24, the indent given to wrap.
    std::fprintf(f, "  %-22s%s", sc.name, roff::wrap(sc.help, 79 - 24, 24).c_str());
  }
  std::fprintf(f, "\nThe password comes from --password-file or QMSIM_PASSWORD.\n");
#ifdef _WIN32
  // Windows has no manual pages, and what commands may reach there is what a
  // user must know before starting the emulator: the safety notes in full.
  std::fprintf(f, "\nSafety:\n");
  const std::string safety = kSafety;
  for (size_t at = 0; at < safety.size();) {
    // Each blank-line-separated paragraph is wrapped on its own, with an empty line printed before
    // each one after the first.
    size_t end = safety.find("\n\n", at);
    if (end == std::string::npos) end = safety.size();
    std::fprintf(f, "%s%s", at ? "\n" : "", roff::wrap(safety.substr(at, end - at), 79, 0).c_str());
    // Steps over the "\n\n". After the last paragraph end equals size, so at becomes size+2 and
    // the loop ends.
    at = end + 2;
  }
  std::fprintf(f, "\n'qmsim --manpage' prints the manual page (roff), which also describes the\n"
                  "personalities and link emulation.\n");
#else
  std::fprintf(f, "Run 'man qmsim' for the safety notes, personalities and link emulation.\n");
#endif
}

// Built from the same tables and texts as --help, so the page and the help cannot disagree about
// options or scenarios.
std::string ManualPage() {
  std::string page = roff::title("QMSIM", 1, kPageDate, "qmapi", "User Commands");
  page += roff::section("NAME") + "qmsim \\- " + roff::text(kPurpose) + "\n";
  // The roff escapes \\- and \\fB...\\fR give a minus sign and bold or italic text on the synopsis
  // line.
  page += roff::section("SYNOPSIS") + ".B qmsim\n\\fB\\-\\-root\\fR \\fIDIR\\fR [\\fIOPTIONS\\fR]\n";
  page += roff::section("DESCRIPTION") + roff::text(kSummary) + "\n";
  page += roff::paragraphs(kDescriptionMore);
  page += roff::section("OPTIONS");
  for (const auto& o : sim_options()) page += roff::tagged(roff::option(o.name, 0, o.value), o.help);
  page += roff::section("SCENARIOS");
  page += roff::text("Each --scenario makes the server misbehave in one precise way, for tests "
                     "of a client's failure handling:") + "\n";
  for (const auto& sc : kScenarios) page += roff::tagged("\\fB" + roff::text(sc.name) + "\\fR", sc.help);
  page += roff::section("SAFETY");
  std::string safety = roff::paragraphs(kSafety);
  // rfind(".PP\n", 0) == 0 tests whether the text starts with ".PP\n". If it does, that paragraph
  // macro is dropped so the first paragraph follows the section heading directly.
  page += safety.substr(safety.rfind(".PP\n", 0) == 0 ? 4 : 0);
  page += roff::section("ENVIRONMENT") + roff::tagged("\\fBQMSIM_PASSWORD\\fR", kEnvironment);
  page += roff::section("EXIT STATUS");
  for (const auto& st : kStatuses) page += roff::tagged(std::to_string(st.code), st.text);
  std::string examples = roff::paragraphs(kExamples);
  page += roff::section("EXAMPLES") + examples.substr(examples.rfind(".PP\n", 0) == 0 ? 4 : 0);
  page += roff::section("SEE ALSO") + ".BR qmc (1)\n";
  return page;
}

// An empty message prints only the usage. Always returns 2, the usage status in kStatuses.
int UsageError(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "qmsim: %s\n", message.c_str());
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv_system) {
  // Arguments come from sim_arguments, not from argv_system directly. The vector of pointers below
  // points into args, which outlives every use of them.
  const std::vector<std::string> args = qmsim::sim_arguments(argc, argv_system);
  argc = static_cast<int>(args.size());
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  qmsim::sim_plain_stdout();
  Settings settings;
  qmsim::Options& options = settings.options;
  // Set before parsing so that a later --host-view can replace it.
  options.command_view = qmsim::CommandView::RootAsSlash;
  // Hidden: the manual page is made from the help's own tables.
  if (argc == 2 && std::strcmp(argv[1], "--manpage") == 0) {
    std::fputs(ManualPage().c_str(), stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_value = false;
    // "--name=value" is split at the first '=': "--latency=120" gives arg "--latency" and value
    // "120". has_value tells "--root=" with an empty value apart from "--root" with no value.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg.erase(arg.find('='));
      has_value = true;
    }
    // Tested after the split, so "--help=x" also prints the help.
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("qmsim %s\n", QMSIM_VERSION);
      return 0;
    }
    const SimOption* option = nullptr;
    for (const auto& o : sim_options()) {
      // Entries without apply (help, version) never match here; they were answered above.
      if (arg == std::string("--") + o.name && o.apply) option = &o;
    }
    if (!option) return UsageError("unknown option " + arg);
    // A value option written without '=' takes the next argument as it is, even one starting with
    // "--": "--root --port" makes "--port" the root.
    if (option->value && !has_value) {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      value = argv[++i];
    } else if (!option->value && has_value) {
      return UsageError(arg + " takes no value");
    }
    std::string error = option->apply(value, settings);
    if (!error.empty()) return UsageError(error);
  }
  // Checked after the loop, so options may come in any order.
  if (options.root.empty()) return UsageError("--root is required");
  const std::string& password_file = settings.password_file;
  // The password file wins over QMSIM_PASSWORD. Only its first line is read, and a file that
  // cannot be opened or is empty fails with status 1.
  if (!password_file.empty()) {
    std::ifstream in(qmsim::sim_path(password_file));
    if (!in || !std::getline(in, options.password)) {
      std::fprintf(stderr, "qmsim: cannot read the password from %s\n", password_file.c_str());
      return 1;
    }
  } else if (const char* env = std::getenv("QMSIM_PASSWORD")) {
    options.password = env;
  } else {
    // Status 2, as a usage error, unlike an unreadable file, which gives 1.
    std::fprintf(stderr, "qmsim: no password: use --password-file or QMSIM_PASSWORD\n");
    return 2;
  }
  std::error_code ec;
  // The error_code overload keeps a failure from throwing. Its result is not examined here.
  std::filesystem::create_directories(qmsim::sim_path(options.root), ec);

  // Called before the server starts; sim_wait_stop below is where main then waits.
  qmsim::sim_hold_stop();

  qmsim::Server server(options);
  if (server.Start() != 0) {
    std::fprintf(stderr, "qmsim: %s\n", server.error().c_str());
    return 1;
  }
  // Read only after Start succeeded, as are the ports printed below.
  const qmsim::Layout& l = server.layout();
  if (!server.view_note().empty()) std::fprintf(stderr, "qmsim: %s\n", server.view_note().c_str());
  if (server.root_is_slash()) std::printf("commands see the root as /\n");
  // server.port() is the port actually in use, so with --port 0 this line tells scripts the free
  // port chosen.
  std::printf("qmsim listening on %s port %u\n", options.listen_address.c_str(), server.port());
  std::printf("gateway control on port %u\n", server.control_port());
  // Printed only when link emulation is on.
  if (options.link.latency_ms > 0 || options.link.bandwidth_mbit > 0)
    std::printf("link %d ms round trip, %g Mbit/s (0: no limit)\n", options.link.latency_ms,
                options.link.bandwidth_mbit);
  std::printf("root %s\ninstall %s\nstate %s\nlog %s\n", l.root.c_str(), l.install.c_str(),
              l.state.c_str(), l.log.c_str());
  // Flushed so that a script reading a pipe sees the start lines now, not at exit, since main next
  // blocks in sim_wait_stop.
  std::fflush(stdout);
  qmsim::sim_wait_stop();
  // Reached only after a stop request; main then exits with status 0.
  server.Stop();
  return 0;
}
