/*
 * Builds qmc's plain-text help and its roff manual page from fixed text tables and from the
 * command and option specs. ordered_commands sets the command order for both the help's command
 * list and the page's COMMANDS section. The help wraps its text to 79 columns itself, while the
 * page passes the same paragraphs to the roff helpers for markup. kDescription, kPasswords, the
 * statuses and kExecStatus appear in both outputs; kDescriptionMore, the environment, files and
 * examples appear only on the page.
 */
#include "help.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "roff.h"

namespace {

// ordered_commands places commands group by group in this order. A command belongs to a group when
// its name equals the group or begins with the group and a space, so "rmdir" is not in "rm" and
// waits for its own group.
const char* kGroupOrder[] = {"info",  "exec",  "ls",      "stat",   "cat",  "push",
                             "pull",  "cp",    "mv",      "rename", "rm",   "touch",
                             "mkdir", "rmdir", "gateway", "host",   "lock", "log"};

// Texts of the help and the page.  Plain text: paragraphs separated by a
// blank line, literal lines indented by two spaces, two blanks after a
// sentence's full stop.

const char* kPurpose = "administer firewalls from the shell";

// Opens the help and forms the page's DESCRIPTION section.
const char* kDescription =
    "Administers firewalls over their management protocol: files, commands, the gateway and "
    "its connections, the configuration lock and the log.";

// In the help this follows the command list; on the page it is the first paragraph after the
// description.
const char* kPasswords =
    "The password comes from --password-file, else the firewall's password file in the "
    "profile, else the QMC_PASSWORD environment variable, else a prompt; never from the "
    "command line.  The profile names firewalls, one a line: NAME ADDRESS[:PORT] "
    "[PASSWORD-FILE].";

// Only on the page: what the help leaves to the reader's experiment.
const char* kDescriptionMore =
    "Global options may stand before or after the command.  A firewall is named by a name of "
    "the profile or by an address, with an optional port: fw1.example.net, 10.0.0.1:5418, "
    "[2001:db8::1]:5418.  A name that resolves to several addresses is tried address after "
    "address until one answers, within the connect time-out.\n"
    "\n"
    "Several --host options, --host fw1,fw2 or --hosts FILE run one command against every "
    "firewall named, in parallel, at most --jobs at a time.  Text output is then prefixed by "
    "the firewall; JSON output is one object keyed by firewall, in which a firewall that "
    "failed holds {\"error\": {...}}.  One password prompt serves all the firewalls still "
    "without a password.\n"
    "\n"
    "Destructive commands (rm -r, rmdir -r, gateway stop, host shutdown, host reboot) ask for "
    "confirmation on a terminal; elsewhere they need --yes and otherwise stop with status 2 "
    "without doing anything.\n"
    "\n"
    "Every failure is one line on standard error that names the firewall and ends with the "
    "system's error text, for instance:\n"
    "  qmc: fw1: cannot connect to 10.0.0.1:418: Connection refused\n"
    "With --json the failure is also printed on standard output as one object:\n"
    "  {\"error\": {\"kind\": \"connection\", \"status\": 3, \"message\": \"...\", \"errno\": "
    "\"ECONNREFUSED\"}}\n"
    "where kind is remote, usage, connection, authentication, local or interrupted, status "
    "is the exit status and errno the symbolic error name or null.\n"
    "\n"
    "Without --timeout, connecting gives up after 10 seconds and each request after the "
    "library's network time-out (qmgmt.timeout in config.cf, 362 seconds unless set).  A "
    "firewall that goes silent at any point ends qmc with status 3 and the message "
    "\"firewall not responding\".\n"
    "\n"
    "Ctrl-C cancels the request under way and ends qmc with status 130; a transfer stops at "
    "its next block and leaves no partial file unless -C was asked for.\n"
    "\n"
    "The protocol protects its traffic with DES or 40-bit RC2 only (info says which).  -J "
    "and --proxy-command reach a firewall through the system's ssh or a proxy command, for "
    "every connection to it; the tunnel's standard error is qmc's.  They apply in this "
    "order: the command line, the profile's jump= or proxy-command=, QMC_PROXY_COMMAND.  "
    "A tunnel that cannot be had is a connection failure (status 3).  --require-tunnel "
    "refuses, with status 2 and before any traffic, an address outside 127/8, ::1, 10/8, "
    "172.16/12, 192.168/16, 169.254/16, fc00::/7 and fe80::/10 without a tunnel "
    "(100.64/10 counts as outside).";

// One tagged entry of the page: the name becomes the tag and the text its paragraph.
struct Entry {
  const char* name;
  const char* text;
};

// The page's ENVIRONMENT section prints these in this order, each name in bold.
const Entry kEnvironment[] = {
    {"QMC_HOST",
     "The firewall, a profile name or an address, when neither --host nor --hosts "
     "names one."},
    {"QMC_PASSWORD",
     "The password of every firewall that has none from --password-file or "
     "from the profile.  Every program started from the shell inherits the "
     "environment: a password file is the safer source."},
    {"QMC_PROFILE", "The profile when --profile is not given."},
    {"QMC_PROXY_COMMAND",
     "The proxy command of every firewall that has no tunnel from -J, --proxy-command or "
     "the profile."},
    {"QMC_SSH", "The ssh program that -J runs (default: ssh from PATH)."},
    {"QMC_TIMEOUT", "As --timeout, which wins over it."},
    {"XDG_CONFIG_HOME",
     "The profile is $XDG_CONFIG_HOME/qmc/hosts when neither --profile nor "
     "QMC_PROFILE names one."},
    {"XDG_STATE_HOME",
     "Interrupted segmented pushes keep their state in "
     "$XDG_STATE_HOME/qmapi, else in ~/.local/state/qmapi."},
    {"HOME",
     "A leading ~/ in a profile, password-file or hosts path stands for it, and the "
     "profile defaults to ~/.config/qmc/hosts."},
    {"NO_COLOR", "When set and not empty, log records are printed without colour."},
    {"NORDACONFIGDIR",
     "The directory of the library's settings file config.cf (default "
     "/Quellan/Firewall/sg)."},
    {"NORDALOGDIR",
     "The directory of the diagnostic log, unless the logdir setting of "
     "config.cf names one (default /Quellan/Firewall/sg)."},
};

// A text may end in literal lines that begin after "\n  "; manual_page splits it there and indents
// those lines under the entry.
const Entry kFiles[] = {
    {"~/.config/qmc/hosts",
     "The profile: one firewall a line, NAME ADDRESS[:PORT] [PASSWORD-FILE], then "
     "optionally jump=HOPS or proxy-command=CMD, and require-tunnel=yes (a value with white "
     "space in double or single quotes); # outside quotes starts a comment.  An IPv6 "
     "address takes a port in brackets, [2001:db8::1]:5418; a bare one the default port.  A "
     "missing profile is an empty one, unless --profile names it.  For example:\n"
     "  fw1    10.0.0.1                ~/.config/qmc/fw1.password\n"
     "  edge   edge.example.net:5418\n"
     "  branch [2001:db8::1]:5418\n"
     "  far    10.7.0.1   jump=admin@bastion.example.net require-tunnel=yes"},
    {"PASSWORD-FILE",
     "A password on its first line.  It should be readable by its owner alone (chmod 600): "
     "qmc warns when it is open to the group or to others, and still uses it."},
    {".NAME.qmpart",
     "The part of an interrupted segmented pull, beside LOCAL, with its record "
     ".NAME.qmpart.state; pull -C continues from it.  An interrupted segmented push keeps "
     ".NAME.qmpart.TOKEN beside REMOTE on the firewall."},
    {"/Quellan/Firewall/sg/config.cf",
     "The library's settings, for instance qmgmt.timeout and qmgmt.connect_timeout "
     "(see NORDACONFIGDIR)."},
    {"/Quellan/Firewall/sg/logfile",
     "The diagnostic log, where the library records every failure as a numbered message "
     "(see NORDALOGDIR)."},
};

struct Status {
  int code;
  const char* text;
};

// The help prints these as a right-aligned three-wide code and its text; the page prints them as
// tagged paragraphs.
const Status kStatuses[] = {
    {kExitOk, "success"},
    {kExitRemote, "the firewall refused or failed the operation"},
    {kExitUsage, "usage error, or a destructive command not confirmed"},
    {kExitConnection, "connection failure: unreachable, refused, broken or not responding"},
    {kExitAuth, "authentication failure: the password was not accepted"},
    {kExitFleet, "several firewalls: at least one of them failed"},
    {kExitLocal, "a local file or directory could not be read or written"},
    {kExitInterrupted, "interrupted"},
};

// In the help the format's two leading spaces start the first line, and the width of 77 at indent
// 2 matches the 79-column limit used elsewhere.
const char* kExecStatus =
    "exec ends with the remote command's status, and with 255 when qmc itself fails (cannot "
    "connect, password refused, connection lost).";

// Only on the page, and it follows its heading directly, so after_heading drops its leading
// paragraph macro.
const char* kExamples =
    "Ask for the password and show the firewall's description:\n"
    "  qmc --host fw1.example.net info\n"
    "Replace the rule file under the configuration lock and make the gateway reread it:\n"
    "  qmc -H fw1 lock take\n"
    "  qmc -H fw1 push rules.conf /etc/fw/rules.conf\n"
    "  qmc -H fw1 gateway reconfigure\n"
    "  qmc -H fw1 lock release\n"
    "An inventory of a fleet in JSON, ten firewalls at a time:\n"
    "  qmc --hosts firewalls.txt --jobs 10 --json info > inventory.json\n"
    "Follow denied connections, ending with Ctrl-C:\n"
    "  qmc -H fw1 log follow --grep denied\n"
    "Run a command with its output, with a password file and a time-out:\n"
    "  qmc -H fw1 --password-file ~/.fw1.pw --timeout 15 exec -o -- uname -a\n";

// The manual's month, shown at the page's foot; change it with the page.
const char* kPageDate = "December 2026";

// A missing short name is replaced by four spaces, the length of "-x, ", so long names line up;
// short 'j', long "jobs" and value "N" give "-j, --jobs N".
std::string option_label(const OptionSpec& o) {
  std::string s = o.short_name ? std::string("-") + o.short_name + ", " : "    ";
  s += std::string("--") + o.long_name;
  if (o.value_name) s += std::string(" ") + o.value_name;
  return s;
}

// Prints option labels and their help, the help wrapped to 79 columns.
void print_options(FILE* f, const std::vector<OptionSpec>& options) {
  // The widest label sets one column for all help text: two spaces, the padded label, then two
  // more spaces, hence indent = width + 4.
  size_t width = 0;
  for (const auto& o : options) width = std::max(width, option_label(o).size());
  // With width 26 the indent is 30 and the room is 49, which reaches column 79; at an indent of 50
  // or more the room is fixed at 30 columns, and lines then run past 79.
  size_t indent = width + 4, room = indent < 50 ? 79 - indent : 30;
  for (const auto& o : options) {
    std::string label = option_label(o);
    // width is the maximum over all labels, so width - label.size() never underflows.
    std::string text = "  " + label + std::string(width - label.size() + 2, ' ');
    text += roff::wrap(o.help, room, indent);
    fputs(text.c_str(), f);
  }
}

// Paragraphs that follow a heading directly, where a paragraph macro would
// be redundant.
std::string after_heading(const std::string& paragraphs) {
  // rfind with position 0 is a prefix test; only one leading ".PP\n" (four characters) is removed,
  // and any other text is returned unchanged.
  return paragraphs.rfind(".PP\n", 0) == 0 ? paragraphs.substr(4) : paragraphs;
}

// The page version of print_options: one tagged paragraph per option, with the tag built from the
// same three fields as option_label.
std::string command_options_page(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const auto& o : options) {
    out += roff::tagged(roff::option(o.long_name, o.short_name, o.value_name), o.help);
  }
  return out;
}

}  // namespace

// Each command is appended at most once, because placed rejects a second insert of the same
// address. Commands that match no group follow at the end, in the order of all_commands().
std::vector<const Command*> ordered_commands() {
  std::vector<const Command*> out;
  std::set<const Command*> placed;
  for (const char* group : kGroupOrder) {
    for (const auto& c : all_commands()) {
      std::string name = c.name;
      // "gateway stop" matches group "gateway" by the prefix "gateway ", while "rmdir" does not
      // match "rm ".
      if (name == group || name.rfind(std::string(group) + " ", 0) == 0) {
        if (placed.insert(&c).second) out.push_back(&c);
      }
    }
  }
  for (const auto& c : all_commands()) {
    if (placed.insert(&c).second) out.push_back(&c);
  }
  return out;
}

// An empty group lists every command. Otherwise only names that start with the group and a space
// are listed, so group "lock" shows "lock take" but not a command named just "lock".
void print_command_list(FILE* f, const std::string& group) {
  size_t width = 0;
  auto commands = ordered_commands();
  // The width is taken over all commands, even when the list is filtered, so a group's list keeps
  // the same columns as the full list.
  for (const Command* c : commands) width = std::max(width, strlen(c->name));
  for (const Command* c : commands) {
    std::string name = c->name;
    if (!group.empty() && name.rfind(group + " ", 0) != 0) continue;
    fprintf(f, "  %s%s  %s\n", name.c_str(), std::string(width - name.size(), ' ').c_str(),
            c->summary);
  }
}

// Prints, in order: usage, description, global options, commands, the password text, the exit
// statuses and the exec note.
void print_main_help(FILE* f) {
  fprintf(f, "usage: qmc [OPTIONS] COMMAND [ARGS...]\n\n%s\nOptions:\n",
          roff::wrap(kDescription, 79, 0).c_str());
  print_options(f, global_options());
  fprintf(f, "\nCommands:\n");
  print_command_list(f, "");
  fprintf(f, "\n%s\nExit status:\n", roff::wrap(kPasswords, 79, 0).c_str());
  for (const auto& s : kStatuses) fprintf(f, "  %3d  %s\n", s.code, s.text);
  fprintf(f, "  %s\nRun 'qmc COMMAND --help' for the options of a command.\n",
          roff::wrap(kExecStatus, 77, 2).c_str());
}

void print_command_help(FILE* f, const Command& c) {
  // The empty-string test on operands avoids a trailing space after the name when a command takes
  // no operands.
  fprintf(f, "usage: qmc [OPTIONS] %s%s%s\n\n%s\n", c.name, *c.operands ? " " : "", c.operands,
          c.summary);
  // details are printed as given, without wrapping, and only when not empty.
  if (*c.details) fprintf(f, "\n%s", c.details);
  if (!c.options.empty()) {
    fprintf(f, "\nOptions:\n");
    print_options(f, c.options);
  }
  fprintf(f, "\nRun 'qmc --help' for the global options.\n");
}

// Sections appear in this order: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, COMMANDS, ENVIRONMENT,
// FILES, EXIT STATUS, EXAMPLES, SEE ALSO. Each command's subsection holds a synopsis line, its
// summary, its details and its options.
std::string manual_page() {
  std::string page = roff::title("QMC", 1, kPageDate, "qmapi", "User Commands");
  page += roff::section("NAME") + "qmc \\- " + roff::text(kPurpose) + "\n";
  page += roff::section("SYNOPSIS");
  // Raw roff: .B sets qmc in bold, \fI and \fR switch to italic and back, and .br breaks between
  // the two synopsis forms.
  page += ".B qmc\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n.br\n";
  page += ".B qmc help\n[\\fICOMMAND\\fR]\n";
  page += roff::section("DESCRIPTION") + roff::text(kDescription) + "\n";
  page += roff::paragraphs(kPasswords) + roff::paragraphs(kDescriptionMore);
  page += roff::section("OPTIONS") + command_options_page(global_options());
  page += roff::section("COMMANDS");
  for (const Command* c : ordered_commands()) {
    page += roff::subsection(c->name);
    page += "\\fBqmc\\fR [\\fIOPTIONS\\fR] \\fB" + roff::text(c->name) + "\\fR";
    if (*c->operands) page += " " + roff::text(c->operands);
    // The summary has no full stop of its own, so one is appended; .PP separates it from the
    // synopsis line above.
    page += "\n.PP\n" + roff::text(std::string(c->summary) + ".") + "\n";
    page += roff::paragraphs(c->details);
    // The "Options:" line gets its own paragraph so the command's tagged options do not run into
    // its details.
    if (!c->options.empty()) page += ".PP\nOptions:\n" + command_options_page(c->options);
  }
  page += roff::section("ENVIRONMENT");
  for (const auto& e : kEnvironment)
    page += roff::tagged("\\fB" + roff::text(e.name) + "\\fR", e.text);
  page += roff::section("FILES");
  for (const auto& e : kFiles) {
    std::string text = e.text;
    // For the profile entry, the text up to "For example:" becomes the tagged paragraph, and the
    // four sample lines go inside .RS/.RE. With no literal, substr(0, npos) keeps the whole text.
    size_t literal = text.find("\n  ");
    page += roff::tagged("\\fI" + roff::text(e.name) + "\\fR", text.substr(0, literal));
    // The example under the tagged paragraph's text, not at the margin.
    if (literal != std::string::npos) {
      // literal + 1 skips only the newline, so the lines still start with two spaces, which is the
      // text convention for literal lines.
      page += ".RS\n" + roff::paragraphs(text.substr(literal + 1)) + ".RE\n";
    }
  }
  page += roff::section("EXIT STATUS");
  // The numeric codes become the tags.
  for (const auto& s : kStatuses) page += roff::tagged(std::to_string(s.code), s.text);
  page += ".PP\n" + roff::text(kExecStatus) + "\n";
  // The section heading comes directly before the examples, so their first paragraph macro would
  // be redundant.
  page += roff::section("EXAMPLES") + after_heading(roff::paragraphs(kExamples));
  page += roff::section("SEE ALSO") + ".BR qmsim (1)\n";
  return page;
}
