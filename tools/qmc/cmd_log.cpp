// log: the firewall's log, newest records first or from the start, followed
// live, and its date.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "command.h"
#include "qmapi/qmlog.h"
#include "session.h"
#include "sys.h"

namespace {

// The array index is the FIREWALL_EVENT_TYPE value: parse_type casts the index to the type and
// type_name indexes by the type, so the order must match the enumeration.
const char* kTypeNames[] = {"information", "notice", "warning", "error",
                            "alert", "critical", "emergency", "unknown"};

bool parse_type(const std::string& word, QMAPI::FIREWALL_EVENT_TYPE& type) {
  // An empty word is refused, because every name starts with it.
  if (word.empty()) return false;
  // Names are tried in array order, so a prefix shared by two names picks the first: "e" gives
  // error, not emergency, and "no" gives notice.
  for (int i = 0; i < 8; ++i) {
    // Any prefix names a type: "info", "warn", "crit", "e" for error.
    if (std::string(kTypeNames[i]).rfind(word, 0) == 0) {
      type = static_cast<QMAPI::FIREWALL_EVENT_TYPE>(i);
      return true;
    }
  }
  return false;
}

// value is written only on success, so a caller's earlier value survives a refusal; count_of
// relies on this for its fallback.
bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long& value) {
  // Only decimal digits are allowed, so signs and blanks, which strtoull would accept, are refused
  // first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  // unsigned long has 32 bits on 64-bit Windows.
  if (errno != 0 || v > max || v > std::numeric_limits<unsigned long>::max()) return false;
  value = static_cast<unsigned long>(v);
  return true;
}

// A point in time: "@EPOCH", "YYYY-MM-DD[ HH:MM[:SS]]", "HH:MM[:SS]"
// (today), "now", "today", "yesterday", or an age such as "90s", "15m",
// "2h", "3d".  `end` makes a bound inclusive of its whole second.
bool parse_when(const std::string& text, bool end, struct timeb& out, time_t now) {
  // Starts from a zeroed timeb so fields the parser does not set are 0.
  memset(&out, 0, sizeof out);
  // An end bound gets 999 milliseconds, e.g. --until 12:00 takes records up to 12:00:00.999.
  out.millitm = end ? 999 : 0;
  if (text.empty()) return false;
  if (text[0] == '@') {
    unsigned long long v;
    // "@" must be followed by digits only, so "@", "@-5" and "@1e9" are refused.
    if (text.size() < 2 || text.find_first_not_of("0123456789", 1) != std::string::npos) return false;
    errno = 0;
    v = strtoull(text.c_str() + 1, nullptr, 10);
    if (errno != 0 || v > 0xFFFFFFFFFFull) return false;
    out.time = static_cast<time_t>(v);
    return true;
  }
  if (text == "now") {
    out.time = now;
    return true;
  }
  // today becomes local midnight of now; the named days and the time-only forms build on it.
  struct tm today;
  sys_local_time(now, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  // tm_isdst -1 lets mktime decide daylight saving for that date.
  today.tm_isdst = -1;
  if (text == "today" || text == "yesterday") {
    // On the 1st this makes tm_mday 0, which mktime normalises to the last day of the previous
    // month.
    if (text == "yesterday") today.tm_mday -= 1;
    out.time = mktime(&today);
    // The named days keep millisecond 0 even as an end bound, so --until today ends at midnight
    // itself.
    out.millitm = 0;
    return out.time != -1;
  }
  // A leading minus is ignored, so "-2h" and "2h" both mean two hours before now.
  std::string age = text[0] == '-' ? text.substr(1) : text;
  // An age is digits followed by one unit letter, e.g. "15m" gives now - 15 * 60, that is now -
  // 900.
  if (age.size() >= 2 && strchr("smhd", age.back()) &&
      age.find_first_not_of("0123456789") == age.size() - 1) {
    unsigned long n;
    // Once a unit letter follows digits the text is an age: a count that parse_unsigned refuses
    // ends the parse rather than falling through to the date formats.
    if (!parse_unsigned(age.substr(0, age.size() - 1), 100000000ul, n)) return false;
    long unit = age.back() == 's' ? 1 : age.back() == 'm' ? 60 : age.back() == 'h' ? 3600 : 86400;
    out.time = now - static_cast<time_t>(n) * unit;
    return true;
  }
  // A format counts only when it consumes the whole text, so "YYYY-MM-DD HH:MM" fails the seconds
  // formats and matches the third; a date alone gives local midnight because tmv was zeroed.
  static const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                                  "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
  for (const char* f : formats) {
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    const char* rest = sys_parse_time(text.c_str(), f, &tmv);
    if (rest && *rest == 0) {
      tmv.tm_isdst = -1;
      out.time = mktime(&tmv);
      return out.time != -1;
    }
  }
  for (const char* f : {"%H:%M:%S", "%H:%M"}) {
    // Time-only forms start from today's fields, so "08:00" means 08:00 today, local time, even
    // when that is still ahead.
    struct tm tmv = today;
    const char* rest = sys_parse_time(text.c_str(), f, &tmv);
    if (rest && *rest == 0) {
      tmv.tm_isdst = -1;
      out.time = mktime(&tmv);
      return out.time != -1;
    }
  }
  // Anything else, such as "2 hours", is refused.
  return false;
}

// Builds the filter from the options; returns an error text or "".
std::string build_filter(const Parsed& p, FirewallEventFilter& f, bool& any) {
  // any tells open_log whether a filter must be attached at all.
  any = false;
  // now is read once, so every relative time in one command refers to the same instant.
  time_t now = time(nullptr);
  struct timeb t;
  if (p.has("since")) {
    if (!parse_when(p.get("since"), false, t, now)) return "cannot read the time \"" + p.get("since") + "\"";
    f.SetStartTime(t);
    any = true;
  }
  if (p.has("until")) {
    // The end bound is parsed with end set, so it includes its whole second.
    if (!parse_when(p.get("until"), true, t, now)) return "cannot read the time \"" + p.get("until") + "\"";
    f.SetEndTime(t);
    any = true;
  }
  // System, component and text values go into the filter unchecked.
  for (const auto& v : p.all("system")) f.AddSystem(v), any = true;
  for (const auto& v : p.all("component")) f.AddComponent(v), any = true;
  for (const auto& v : p.all("grep")) f.AddTextPattern(v), any = true;
  for (const auto& v : p.all("pid")) {
    unsigned long n;
    // Process ids are limited to 32 bits and message numbers to 65535, so the cast to unsigned
    // short below keeps every accepted value.
    if (!parse_unsigned(v, 0xFFFFFFFFul, n)) return "\"" + v + "\" is not a process id";
    f.AddProcessId(n);
    any = true;
  }
  for (const auto& v : p.all("number")) {
    unsigned long n;
    if (!parse_unsigned(v, 65535, n)) return "\"" + v + "\" is not a message number";
    f.AddEventNumber(static_cast<unsigned short>(n));
    any = true;
  }
  for (const auto& list : p.all("type")) {
    size_t start = 0;
    // Splits at commas: "warn,e" adds warning and error, while an empty piece, as in "warn," or
    // "warn,,e", reaches parse_type and is refused; the <= bound is what lets a trailing empty
    // piece be checked.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      QMAPI::FIREWALL_EVENT_TYPE type;
      if (!parse_type(word, type)) {
        return "\"" + word + "\" is not a type (information, notice, warning, error, alert, "
                             "critical, emergency, unknown)";
      }
      f.AddEventType(type);
      any = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return "";
}

// Used as the validator, it builds a throwaway filter only for its error text, so open_log can
// later rebuild the same filter without checking again; count must be a number up to 1000000000.
std::string check_options(const Parsed& p) {
  FirewallEventFilter f;
  bool any;
  std::string error = build_filter(p, f, any);
  if (!error.empty()) return error;
  unsigned long n;
  if (p.has("count") && !parse_unsigned(p.get("count"), 1000000000ul, n)) {
    return "--count takes a number (0 for all)";
  }
  return "";
}

std::string text_of(const FirewallEvent& e) {
  // Trailing CR and LF are stripped, e.g. "denied\r\n" becomes "denied"; other trailing whitespace
  // stays.
  std::string t = e.m_Text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

const char* type_name(QMAPI::FIREWALL_EVENT_TYPE t) {
  int i = static_cast<int>(t);
  // Values outside the table read as "unknown".
  return i >= 0 && i < 8 ? kTypeNames[i] : "unknown";
}

// host is given only by log follow, so each streamed line names its firewall; log show leaves it
// out.
Json event_json(const FirewallEvent& e, const std::string* host) {
  Json j = Json::object();
  if (host) j.set("host", *host);
  j.set("time", iso_time(e.m_Time.time, e.m_Time.millitm));
  j.set("epoch", static_cast<long long>(e.m_Time.time));
  j.set("millis", static_cast<int>(e.m_Time.millitm));
  j.set("system", e.m_System);
  j.set("component", e.m_Component);
  j.set("pid", e.m_ProcessId);
  j.set("number", static_cast<int>(e.m_Number));
  j.set("type", type_name(e.m_Type));
  j.set("text", text_of(e));
  j.set("offset", e.m_Offset);
  j.set("length", e.m_Length);
  return j;
}

bool use_color() {
  // NO_COLOR set to any non-empty value turns colour off; an empty one does not, and then
  // sys_terminal_escapes decides.
  const char* no = getenv("NO_COLOR");
  return !(no && *no) && sys_terminal_escapes(1);
}

// Short type names keep the text columns narrow; JSON carries the full ones.
const char* kShortTypes[] = {"info", "notice", "warn", "error", "alert", "crit", "emerg", "?"};

std::string event_line(const FirewallEvent& e, bool color) {
  char ms[8];
  // millitm % 1000 keeps the field at three digits, e.g. 7 gives ".007".
  snprintf(ms, sizeof ms, ".%03d", e.m_Time.millitm % 1000);
  std::string who = e.m_Component;
  if (e.m_ProcessId) who += "[" + std::to_string(e.m_ProcessId) + "]";
  // Component and pid, e.g. "proxy[123]", are padded to 14 columns; longer ones are not cut and
  // shift the rest of the line.
  if (who.size() < 14) who.resize(14, ' ');
  char number[8];
  // The message number is zero-padded to three digits, e.g. 7 gives "007".
  snprintf(number, sizeof number, "%03u", static_cast<unsigned>(e.m_Number));
  int t = static_cast<int>(e.m_Type);
  // Padded to 6 before colouring, so the escape codes do not change the column widths; warning is
  // shown yellow, error through emergency red.
  std::string kind = kShortTypes[t >= 0 && t < 8 ? t : 7];
  kind.resize(6, ' ');
  if (color && e.m_Type >= QMAPI::FIREWALL_EVENT_WARNING && e.m_Type <= QMAPI::FIREWALL_EVENT_EMERGENCY) {
    kind = (e.m_Type == QMAPI::FIREWALL_EVENT_WARNING ? "\033[33m" : "\033[31m") + kind + "\033[0m";
  }
  return local_time_text(e.m_Time.time) + ms + "  " + e.m_System + "  " + who + "  " + kind + "  " +
         number + "  " + text_of(e);
}

// The firewall keeps "logfile" in its state directory; some keep it in a log
// directory of its own, which their description names third.
std::vector<std::string> default_log_paths(Session& s) {
  // The state-directory logfile comes first; m_Path3 adds a second place only when the description
  // names one.
  std::vector<std::string> paths = {s.info().m_ConfigDir + "/logfile"};
  if (!s.info().m_Path3.empty()) paths.push_back(s.info().m_Path3 + "/logfile");
  return paths;
}

std::string log_path(Session& s, const Parsed& p) {
  // --file wins without any check that it exists.
  if (p.has("file")) return p.get("file");
  auto paths = default_log_paths(s);
  for (const auto& path : paths) {
    if (s.admin().FExists(path)) return path;
  }
  // When no candidate exists the first is returned, so opening it fails and log_open_failed lists
  // every place looked at.
  return paths.front();
}

// The failure to open the log: without --file it names every place looked
// at, and how to name another.
int log_open_failed(Session& s, const Parsed& p, const std::string& path) {
  // Only default paths get the detailed message below.
  if (p.has("file")) return s.remote_fail("cannot open the log " + path);
  // errno is saved before interrupted_status and GetState can change it.
  int err = errno;
  if (int st = s.interrupted_status()) return st;
  // A lost connection is reported as a plain open failure rather than as a missing log.
  if (s.admin().GetState() != QMAPI::connected) return s.remote_fail("cannot open the log " + path);
  std::string tried;
  for (const auto& candidate : default_log_paths(s)) tried += (tried.empty() ? "" : ", ") + candidate;
  return s.fail(kExitRemote, "no log found (looked at " + tried + "); name it with --file PATH", err);
}

// Opens the log with the filter; prints the failure and returns false.
bool open_log(Session& s, const Parsed& p, FirewallLog& log, int& status) {
  std::string path = log_path(s, p);
  if (!log.Open(path)) {
    status = log_open_failed(s, p, path);
    return false;
  }
  FirewallEventFilter filter;
  bool any;
  // Its error text is ignored: check_options, the validator of both commands that use open_log,
  // has already accepted these options.
  build_filter(p, filter, any);
  std::list<FirewallEventFilter*>::iterator handle;
  // Without any filter option no filter is attached and every record passes; the returned handle
  // is not kept.
  if (any && !log.AddFilter(filter, handle)) {
    status = s.remote_fail("cannot apply the filter");
    // Closed here because on failure the caller returns the status without closing the log.
    log.Close();
    return false;
  }
  return true;
}

unsigned long count_of(const Parsed& p, unsigned long fallback) {
  unsigned long n = fallback;
  // A missing or unreadable count keeps the fallback, since parse_unsigned leaves n unchanged on
  // refusal; check_options has already refused bad counts.
  if (p.has("count")) parse_unsigned(p.get("count"), 1000000000ul, n);
  return n;
}

int run_show(Session& s, const Parsed& p) {
  FirewallLog log(s.admin());
  int status = kExitOk;
  if (!open_log(s, p, log, status)) return status;
  bool from_start = p.has("from-start");
  // 0 means no limit.
  unsigned long limit = count_of(p, 20);
  // With --from-start records are read forward from offset 0, oldest first; otherwise GetPrevious
  // walks backwards, newest first.
  if (from_start) log.SetPosition(0);
  bool color = use_color();
  Json array = Json::array();
  FirewallEvent e;
  unsigned long shown = 0;
  // Reading also stops once the output reports a failure, so a reader that has gone away does not
  // make it walk the rest of the log.
  while ((limit == 0 || shown < limit) && s.out().ok()) {
    bool found = from_start ? log.GetNext(e) : log.GetPrevious(e);
    if (!found) break;
    ++shown;
    if (s.out().json()) array.push(event_json(e, nullptr));
    else s.out().line(event_line(e, color));
  }
  log.Close();
  // JSON collects every record and prints one array at the end.
  if (s.out().json()) s.out().emit(array);
  return kExitOk;
}

struct FollowContext {
  Output* out;
  std::string host;
  bool color;
};

// Called by the log monitor for each record; it owns the event and deletes it after printing. In
// JSON mode each record is one line, so the stream can be read as it arrives.
bool deliver(FirewallEvent* event, void* context) {
  auto* ctx = static_cast<FollowContext*>(context);
  if (ctx->out->json()) ctx->out->emit_line(event_json(*event, &ctx->host));
  else ctx->out->line(event_line(*event, ctx->color));
  delete event;
  return true;
}

int run_follow(Session& s, const Parsed& p) {
  FirewallLog log(s.admin());
  int status = kExitOk;
  if (!open_log(s, p, log, status)) return status;

  // Step back over the last records; the monitor then delivers them first,
  // oldest first, and goes on with what the firewall appends.
  unsigned long back = count_of(p, 10);
  FirewallEvent e;
  // The loop body is empty: GetPrevious only moves the position back, and the loop ends early when
  // the log holds fewer records than asked for.
  for (unsigned long i = 0; i < back && log.GetPrevious(e); ++i) {
  }

  // ctx lives in this stack frame, which is why the handler is removed below before the function
  // returns.
  FollowContext ctx{&s.out(), s.target().label, use_color()};
  if (!log.SetEventHandler(deliver, &ctx)) {
    status = s.remote_fail("cannot follow the log " + log_path(s, p));
    log.Close();
    return status;
  }
  // The signals were blocked before any thread started; wait for one while
  // watching the connection and the output.
  for (;;) {
    // A true return from sys_wait_interrupt is Ctrl-C or SIGTERM, which ends the command with
    // status still kExitOk.
    if (sys_wait_interrupt(1000)) break;
    int state = s.admin().GetState();
    // A lost or unresponsive connection ends following with the status from connection_lost, each
    // state passing its own code.
    if (state == QMAPI::connection_lost || state == QMAPI::not_responding) {
      status = s.connection_lost(state == QMAPI::not_responding ? 18001 : 18000, 0);
      break;
    }
    if (!s.out().ok()) break;
  }
  // Cleared before Close so deliver is not called with ctx after this frame is gone.
  log.SetEventHandler(nullptr, nullptr);
  log.Close();
  return status;
}

int run_date(Session& s, const Parsed& p) {
  FirewallLog log(s.admin());
  std::string path = log_path(s, p);
  if (!log.Open(path)) return log_open_failed(s, p, path);
  int year, month, day, zone;
  // The fields are tm-style: the year counts from 1900 and the month from 0, hence the +1900 and
  // +1 below.
  log.GetLogDate(year, month, day, zone);
  // A negative creation time is treated as absent: JSON gets null for created, and the text leaves
  // "started" out.
  long created = log.GetLogCreationTime();
  log.Close();
  char date[32];
  snprintf(date, sizeof date, "%04d-%02d-%02d", year + 1900, month + 1, day);
  char offset[16];
  // zone is in minutes, e.g. -330 gives "-05:30" and 60 gives "+01:00".
  snprintf(offset, sizeof offset, "%c%02d:%02d", zone < 0 ? '-' : '+', std::abs(zone) / 60,
           std::abs(zone) % 60);
  if (s.out().json()) {
    Json j = Json::object();
    j.set("file", path);
    j.set("date", date);
    j.set("year", year + 1900);
    j.set("month", month + 1);
    j.set("day", day);
    j.set("zone_minutes", zone);
    j.set("created", created >= 0 ? Json(iso_time(created)) : Json());
    j.set("created_epoch", created);
    s.out().emit(j);
    return kExitOk;
  }
  std::string line = std::string("log of ") + date + ", zone " + offset;
  if (created >= 0) line += ", started " + local_time_text(created);
  s.out().line(line);
  return kExitOk;
}

// The filter options are shared; only count differs: for show an upper limit with 0 for all, for
// follow how many past records to replay first.
std::vector<OptionSpec> filter_options(bool show) {
  std::vector<OptionSpec> o = {
      {"file", 0, "PATH", "the log file (default: the firewall's logfile)"},
      {"since", 0, "TIME", "from TIME on: 2026-12-12 08:00, 08:00, 15m, 2h, 1d, @EPOCH"},
      {"until", 0, "TIME", "records at or before TIME"},
      {"system", 0, "NAME", "records of this system (repeatable)", true},
      {"component", 0, "NAME", "records of this program (repeatable)", true},
      {"pid", 0, "N", "records of this process id (repeatable)", true},
      {"type", 0, "TYPE", "information, notice, warning, error, alert, critical, emergency "
                          "or unknown, or a prefix (a comma list, or repeated)", true},
      {"number", 0, "N", "records with this message number (repeatable)", true},
      {"grep", 0, "TEXT", "text contains TEXT, in any case (repeatable)", true},
  };
  if (show) {
    o.push_back({"count", 'n', "N", "show at most N records (default 20, 0 for all)"});
    o.push_back({"from-start", 0, nullptr, "read from the start of the log, oldest first"});
  } else {
    o.push_back({"count", 'n', "N", "first show the last N records (default 10)"});
  }
  return o;
}

// log follow sets follows; log date takes only --file and has no validator, so its path alone is
// used.
const CommandRegistrar registrar({
    {.name = "log show",
     .operands = "[FILTERS]",
     .summary = "Show log records, newest first (or from the start)",
     .details = "Filters of different kinds must all match; repeated filters of one kind\n"
                "match any of their values.\n"
                "\nExample:\n  qmc -H fw1 log show -n 5\n"
                "  qmc -H fw1 log show --since 1h --type warning,error --grep denied\n",
     .options = filter_options(true),
     .validate = check_options,
     .run = run_show},
    {.name = "log follow",
     .operands = "[FILTERS]",
     .summary = "Print new log records as they arrive, until interrupted",
     .details = "Ctrl-C (or SIGTERM) ends it with status 0.  With --json, one object a line.\n"
                "\nExample:\n  qmc -H fw1 log follow --type error\n",
     .options = filter_options(false),
     .follows = true,
     .validate = check_options,
     .run = run_follow},
    {.name = "log date",
     .operands = "[--file PATH]",
     .summary = "Show the date and time zone of the log, and when it was started",
     .details = "Example:\n  qmc -H fw1 log date\n",
     .options = {{"file", 0, "PATH", "the log file (default: the firewall's logfile)"}},
     .run = run_date},
});

}  // namespace
