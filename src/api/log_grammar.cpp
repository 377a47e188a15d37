// Record line and start record grammars of the firewall's log.
//
// Record line (fields 1..6 separated by runs of blanks):
//   <Mon> <day> <hh>:<mm>:<ss>[.<ms>] <system> <component> <number><c><text>
// where <component> is "name[pid]:" or "name:" (the last character dropped),
// <c> is any one character (normally a blank) and <text> runs to the end of
// the line, newline included.
//
// Start record (first line of a log file):
//   <Mon> <day> <hh>:<mm>:<ss> ... 108 starting new log file ... <zone>, ... <year>,
// <zone> is the token that ends at the first comma, a signed hhmm value such
// as -0500; <year> is the token that ends at the second comma, or at the third
// when the text after the first comma announces a "change to" another zone.
#include "api/log_grammar.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "api/log_event.h"
#include "qmapi/qmlog.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char kStartMarker[] = "108 starting new log file";

// A reading position in one line, with the stream-like field readers the
// grammar is written in: each skips the white space before its field.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : s_(line), pos_(0) {}

  size_t Pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // The next run of non-blank bytes; false when the line has none left.
  bool Token(std::string& out) {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    out.assign(s_, start, pos_ - start);
    return pos_ > start;
  }

  // An optionally signed decimal number.  Nothing is consumed when no digit
  // follows, or when the value does not fit in an int.
  bool Int(int& out) {
    SkipSpace();
    size_t p = pos_;
    bool negative = false;
    if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) negative = s_[p++] == '-';
    size_t digits = p;
    int64_t v = 0;
    while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
      v = v * 10 + (s_[p++] - '0');
      if (v > INT32_MAX + int64_t{1}) return false;
    }
    if (p == digits) return false;
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int>(v);
    pos_ = p;
    return true;
  }

  // One non-blank character.
  bool Char(char& out) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    out = s_[pos_++];
    return true;
  }

  // Consumes c when it is the very next byte.
  bool Next(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool NextIsDigit() const {
    return pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]));
  }

 private:
  const std::string& s_;
  size_t pos_;
};

struct LeadingDate {
  int month = -1;
  int day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};

// Fields 1 to 3.  The separators inside the time are not checked.  False when
// a field is missing or malformed; month stays -1 for a token that is not a
// month name.
bool ReadLeadingDate(LineReader& in, LeadingDate& d) {
  std::string month;
  if (!in.Token(month)) return false;
  d.month = log_month_index(month);
  char sep;
  if (!in.Int(d.day) || !in.Int(d.hour) || !in.Char(sep) || !in.Int(d.minute) ||
      !in.Char(sep) || !in.Int(d.second))
    return false;
  // Milliseconds count only when the point follows the seconds directly and
  // a number follows the point directly.
  if (in.Next('.')) {
    if (!in.NextIsDigit() || !in.Int(d.millis)) return false;
  }
  return true;
}

// atoi: optional blanks and sign, then digits up to the first non-digit;
// 0 when there are none.  Wraps instead of overflowing.
long LenientInt(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  return negative ? -static_cast<long>(static_cast<int32_t>(v)) : static_cast<int32_t>(v);
}

// The same reading without the wrap: false when the digits run beyond what
// any plausible field holds (more than 18 of them).
bool WideInt(const char* p, int64_t& out) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (int digits = 0; *p >= '0' && *p <= '9'; ++digits) {
    if (digits == 18) return false;
    v = v * 10 + (*p++ - '0');
  }
  out = negative ? -v : v;
  return true;
}

// A year is written with four digits; a zone lies less than a day away.
constexpr int64_t kMaxYear = 9999;
constexpr int64_t kMaxZoneMinutes = 24 * 60;

// The token that ends at the comma at offset end: from just after the last
// blank before it, or from the start of the line.
std::string TokenBefore(const std::string& line, size_t end) {
  size_t start = line.find_last_of(" \t", end == 0 ? 0 : end - 1);
  start = (start == std::string::npos || start >= end) ? 0 : start + 1;
  return line.substr(start, end - start);
}

}  // namespace

int log_month_index(const std::string& token) {
  for (int i = 0; i < 12; ++i)
    if (token == kMonths[i]) return i;
  return -1;
}

bool log_line_starts_with_month(const std::string& line) {
  return line.size() >= 3 && log_month_index(line.substr(0, 3)) >= 0;
}

bool log_is_start_record(const std::string& line) {
  return line.find(kStartMarker) != std::string::npos;
}

int log_parse_record(const std::string& line, int log_year, short zone, FirewallEvent& event) {
  LineReader in(line);
  LeadingDate d;
  std::string system, component;
  if (!ReadLeadingDate(in, d) || d.month < 0 || !in.Token(system) || !in.Token(component)) {
    errno = EINVAL;
    return -1;
  }

  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = log_year;
  tm.tm_mon = d.month;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  tm.tm_isdst = -1;
  time_t seconds = mktime(&tm);
  if (seconds == static_cast<time_t>(-1)) {
    errno = EINVAL;
    return -1;
  }

  event.m_System = system;
  size_t bracket = component.find('[');
  if (bracket != std::string::npos) {
    event.m_Component = component.substr(0, bracket);
    event.m_ProcessId = static_cast<uint32_t>(LenientInt(component.c_str() + bracket + 1));
  } else {
    event.m_Component = component.substr(0, component.size() - 1);
    event.m_ProcessId = 0;
  }
  event.m_Time.time = seconds;
  event.m_Time.millitm = static_cast<unsigned short>(d.millis);
  event.m_Time.timezone = zone;

  const size_t after_component = in.Pos();
  int number;
  if (in.Int(number)) {
    event.m_Number = static_cast<unsigned short>(number);
    event.m_Type = log_classify_number(number);
    size_t text = in.Pos() + 1;
    event.m_Text = text < line.size() ? line.substr(text) : std::string();
  } else {
    // Not a numbered message (a foreign program's line): keep all it says.
    size_t text = after_component;
    while (text < line.size() && (line[text] == ' ' || line[text] == '\t')) ++text;
    event.m_Number = 0;
    event.m_Type = log_classify_number(0);
    event.m_Text = line.substr(text);
  }
  return 0;
}

int log_analyse_start_record(const std::string& line, struct tm& date, short& zone) {
  struct tm d;
  std::memset(&d, 0, sizeof d);
  LineReader in(line);
  LeadingDate lead;
  ReadLeadingDate(in, lead);
  d.tm_mon = lead.month < 0 ? 0 : lead.month;
  d.tm_mday = lead.day;
  d.tm_hour = lead.hour;
  d.tm_min = lead.minute;
  d.tm_sec = lead.second;

  size_t first = line.find(',');
  if (first == std::string::npos) {
    errno = EFAULT;
    return -1;
  }
  // hhmm with the sign on both parts: -530 is -5 h 30 min, -330 minutes.
  int64_t v = 0;
  bool valid = WideInt(TokenBefore(line, first).c_str(), v);
  const int64_t minutes = valid ? (v / 100) * 60 + (v % 100) : 0;
  valid = valid && minutes > -kMaxZoneMinutes && minutes < kMaxZoneMinutes;

  size_t second = line.find(',', first + 1);
  if (second == std::string::npos) {
    errno = EFAULT;
    return -1;
  }
  size_t year_end = second;
  // The window deliberately runs as many bytes as the second comma's offset,
  // so it may reach past that comma.
  if (line.substr(first + 1, second).find("change to") != std::string::npos) {
    year_end = line.find(',', second + 1);
    if (year_end == std::string::npos) {
      errno = EFAULT;
      return -1;
    }
  }
  int64_t year = 0;
  if (!valid || !WideInt(TokenBefore(line, year_end).c_str(), year) || year < 0 || year > kMaxYear) {
    // A zone or year no firewall writes: dating records by it would be
    // wrong, and a year beyond int would overflow the broken-down time.
    errno = EFAULT;
    return -1;
  }
  d.tm_year = static_cast<int>(year) - 1900;
  d.tm_isdst = -1;
  date = d;
  zone = static_cast<short>(minutes);
  return 0;
}
