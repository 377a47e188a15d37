// The record line and start record grammars on real-looking lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <sstream>

#include "api/log_grammar.h"
#include "common/testenv.h"
#include "log_tz.h"
#include "qmapi/qmlog.h"
#include "support/msglog.h"

namespace {

// tm_year counts from 1900, so 126 is the year 2026 handed to the parser.
const int kYear2026 = 126;

// One record line and the event fields expected from it. Month runs 1..12 here because it feeds
// UtcSeconds.
struct RecordCase {
  const char* line;
  int month, day, hour, minute, second;  // month 1..12
  unsigned short millis;
  const char* system;
  const char* component;
  unsigned long pid;
  unsigned short number;
  QMAPI::FIREWALL_EVENT_TYPE type;
  const char* text;
};

// With the zone set to UTC, the parser's local time equals UTC, so each expected time is a plain
// UtcSeconds value in 2026.
TEST(LogGrammar, RecordLines) {
  ScopedTz tz("UTC");
  // Fields run in this order: month, day, time with optional milliseconds, system, component with
  // an optional bracketed id, number, text. The digits after the point are read as a whole number,
  // so ".7" gives 7 ms. 65636 keeps 65636 - 65536 = 100 while its class stays unknown.
  const RecordCase cases[] = {
      {"Dec 12 22:48:41.123 fwhost qmc[4242]: 301 Internal warning: net read failed\n", 12, 12,
       22, 48, 41, 123, "fwhost", "qmc", 4242, 301, QMAPI::FIREWALL_EVENT_WARNING,
       "Internal warning: net read failed\n"},
      {"Jan  1 00:00:00 gw kernel: 100 up\n", 1, 1, 0, 0, 0, 0, "gw", "kernel", 0, 100,
       QMAPI::FIREWALL_EVENT_INFORMATION, "up\n"},
      {"Mar 5 7:8:9.250 h p[12]x 799 last\n", 3, 5, 7, 8, 9, 250, "h", "p", 12, 799,
       QMAPI::FIREWALL_EVENT_EMERGENCY, "last\n"},
      // Separators inside the time are not checked; runs of blanks separate fields.
      {"Feb\t28   13-14-15   sys    auth[7]:   450 Management of x FAILED\n", 2, 28, 13, 14, 15,
       0, "sys", "auth", 7, 450, QMAPI::FIREWALL_EVENT_ERROR, "Management of x FAILED\n"},
      // A point not right after the seconds is not milliseconds.
      {"Apr 30 23:59:59 .5 c: 200 x\n", 4, 30, 23, 59, 59, 0, ".5", "c", 0, 200,
       QMAPI::FIREWALL_EVENT_NOTICE, "x\n"},
      {"May 2 10:00:00.7 h c: 099 early\n", 5, 2, 10, 0, 0, 7, "h", "c", 0, 99,
       QMAPI::FIREWALL_EVENT_UNKNOWN, "early\n"},
      {"Jun 2 10:00:00 h c: 800 late\n", 6, 2, 10, 0, 0, 0, "h", "c", 0, 800,
       QMAPI::FIREWALL_EVENT_UNKNOWN, "late\n"},
      // Only the low 16 bits of the number are kept; the class is that of the whole.
      {"Jul 2 10:00:00 h c: 65636 wrapped\n", 7, 2, 10, 0, 0, 0, "h", "c", 0, 100,
       QMAPI::FIREWALL_EVENT_UNKNOWN, "wrapped\n"},
      // The one character after the number is dropped, whatever it is.
      {"Aug 2 10:00:00 h c: 555:rest\n", 8, 2, 10, 0, 0, 0, "h", "c", 0, 555,
       QMAPI::FIREWALL_EVENT_ALERT, "rest\n"},
      {"Sep 2 10:00:00 h c: 600\n", 9, 2, 10, 0, 0, 0, "h", "c", 0, 600,
       QMAPI::FIREWALL_EVENT_CRITICAL, ""},
      {"Oct 2 10:00:00 h c: 601", 10, 2, 10, 0, 0, 0, "h", "c", 0, 601,
       QMAPI::FIREWALL_EVENT_CRITICAL, ""},
      // A non-numeric sixth field: the message is kept whole.
      {"Nov 2 10:00:00 h dhcpd: lease 10.0.0.9 renewed\n", 11, 2, 10, 0, 0, 0, "h", "dhcpd", 0,
       0, QMAPI::FIREWALL_EVENT_UNKNOWN, "lease 10.0.0.9 renewed\n"},
      // A bracket without digits, and a one-character component.
      {"Dec 31 23:59:59.999 h smtpd[]: 120 random\n", 12, 31, 23, 59, 59, 999, "h", "smtpd", 0,
       120, QMAPI::FIREWALL_EVENT_INFORMATION, "random\n"},
      {"Dec 31 23:59:59 h : 120 bare\n", 12, 31, 23, 59, 59, 0, "h", "", 0, 120,
       QMAPI::FIREWALL_EVENT_INFORMATION, "bare\n"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.line);
    FirewallEvent e;
    // Odd preset values make any write by the parser to m_Length or m_Offset visible.
    e.m_Length = 17;
    e.m_Offset = 99;
    // The zone argument -300 is copied into m_Time.timezone as given and does not shift the time.
    ASSERT_EQ(log_parse_record(c.line, kYear2026, -300, e), 0);
    EXPECT_EQ(e.m_Time.time, UtcSeconds(2026, c.month, c.day, c.hour, c.minute, c.second));
    EXPECT_EQ(e.m_Time.millitm, c.millis);
    EXPECT_EQ(e.m_Time.timezone, -300);
    EXPECT_EQ(e.m_Time.dstflag, 0);
    EXPECT_EQ(e.m_System, c.system);
    EXPECT_EQ(e.m_Component, c.component);
    EXPECT_EQ(e.m_ProcessId, c.pid);
    EXPECT_EQ(e.m_Number, c.number);
    EXPECT_EQ(e.m_Type, c.type);
    EXPECT_EQ(e.m_Text, c.text);
    EXPECT_EQ(e.m_Length, 17);  // left to the reader
    EXPECT_EQ(e.m_Offset, 99);
  }
}

// Each line lacks something the record grammar needs: an exact three-letter month first, a numeric
// day, the full time, the system and component fields, or digits after the point.
TEST(LogGrammar, LinesThatAreNotRecords) {
  ScopedTz tz("UTC");
  const char* lines[] = {
      "\n",
      "",
      "   \n",
      "dec 12 22:48:41 h c: 100 lower-case month\n",
      "December 12 22:48:41 h c: 100 long month\n",
      "Decx 12 22:48:41 h c: 100 x\n",
      "-- MARK --\n",
      "12 Dec 22:48:41 h c: 100 x\n",
      "Dec twelve 22:48:41 h c: 100 x\n",
      "Dec 12 22:48\n",
      "Dec 12 22:48:41\n",
      "Dec 12 22:48:41 onlysystem\n",
      "Dec 12 22:48:41.x h c: 100 x\n",
  };
  for (const char* line : lines) {
    FirewallEvent e;
    // errno is cleared first, so the check proves the parser itself sets EINVAL.
    errno = 0;
    EXPECT_EQ(log_parse_record(line, kYear2026, 0, e), -1) << line;
    EXPECT_EQ(errno, EINVAL) << line;
  }
}

// The POSIX zone XST5 lies five hours west, so local midnight is 05:00 UTC; the parser reads times
// as local time in the given year.
TEST(LogGrammar, LocalTimeOfTheLogYear) {
  ScopedTz tz("XST5");  // five hours west of UTC, no daylight saving
  FirewallEvent e;
  ASSERT_EQ(log_parse_record("Jan 1 00:00:00 h c: 100 x\n", kYear2026, 0, e), 0);
  EXPECT_EQ(e.m_Time.time, UtcSeconds(2026, 1, 1, 5, 0, 0));
  // The year 124 is 2024, a leap year, so Feb 29 is accepted. The year comes from the argument,
  // not the clock.
  ASSERT_EQ(log_parse_record("Feb 29 12:00:00 h c: 100 leap\n", 124, 0, e), 0);
  EXPECT_EQ(e.m_Time.time, UtcSeconds(2024, 2, 29, 17, 0, 0));
}

// The product's own diagnostic log is written in the same line format.
TEST(LogGrammar, ReadsTheDiagnosticLogsLines) {
  // msglog writes to the product's log file, which may hold other lines. The loop below keeps the
  // last line carrying the marker.
  msglog("301 Internal warning: grammar check %d", 42);
  std::istringstream in(qmapi_test::ReadFile(qmapi_test::LogDir() + "/logfile"));
  std::string line, found;
  while (std::getline(in, line))
    if (line.find("grammar check 42") != std::string::npos) found = line + "\n";
  ASSERT_FALSE(found.empty());
  time_t now = time(nullptr);
  struct tm local;
  // The line carries no year, so the current local year is passed as tm_year.
  localtime_r(&now, &local);
  FirewallEvent e;
  ASSERT_EQ(log_parse_record(found, local.tm_year, 0, e), 0) << found;
  EXPECT_EQ(e.m_Number, 301);
  EXPECT_EQ(e.m_Type, QMAPI::FIREWALL_EVENT_WARNING);
  EXPECT_EQ(e.m_Text, "Internal warning: grammar check 42\n");
  EXPECT_FALSE(e.m_System.empty());
  EXPECT_FALSE(e.m_Component.empty());
  // The id is compared only when the line carries a bracket, since the grammar lets it be absent.
  if (found.find('[') != std::string::npos) {
    EXPECT_EQ(e.m_ProcessId, static_cast<unsigned long>(getpid()));
  }
  // The record was written moments ago, so its time must lie within five seconds of now.
  EXPECT_NEAR(static_cast<double>(e.m_Time.time), static_cast<double>(now), 5.0);
}

// log_month_index matches the three-letter abbreviations exactly, case included.
// log_line_starts_with_month only looks at the first three characters, so "Mayday" passes and a
// leading blank fails.
TEST(LogGrammar, MonthTests) {
  EXPECT_EQ(log_month_index("Jan"), 0);
  EXPECT_EQ(log_month_index("Dec"), 11);
  EXPECT_EQ(log_month_index("DEC"), -1);
  EXPECT_EQ(log_month_index("Dece"), -1);
  EXPECT_TRUE(log_line_starts_with_month("Mayday"));
  EXPECT_TRUE(log_line_starts_with_month("Jun"));
  EXPECT_FALSE(log_line_starts_with_month(" Jun 1"));
  EXPECT_FALSE(log_line_starts_with_month("Ju"));
  EXPECT_FALSE(log_line_starts_with_month("\n"));
}

// One start record with the date and zone expected. The year is as written, while the month is
// 0-based as struct tm stores it.
struct StartCase {
  const char* line;
  int year;  // as written
  int month, day, hour, minute, second;  // month 0..11 as stored
  short zone;
};

// The zone word is read as sign, hours and minutes and turned into minutes: -0500 gives -300,
// +0130 gives 90, -530 gives -(5*60+30) = -330, and 100 gives 60. With a zone change, the first
// zone, +0200, is the one kept.
TEST(LogGrammar, StartRecords) {
  const StartCase cases[] = {
      {"Dec 12 22:00:01.500 fw logd[9]: 108 starting new log file: zone -0500, year 2026, "
       "file 1\n",
       2026, 11, 12, 22, 0, 1, -300},
      {"Mar 29 03:00:00 fw logd[9]: 108 starting new log file: zone +0130, year 2025,\n", 2025,
       2, 29, 3, 0, 0, 90},
      {"Apr 1 08:15:30 fw logd: 108 starting new log file -530, 1999,\n", 1999, 3, 1, 8, 15, 30,
       -330},
      {"Jan 2 00:00:00 fw logd: 108 starting new log file 100, 2030,\n", 2030, 0, 2, 0, 0, 0, 60},
      // A zone change names the new zone after "change to"; the year comes a field later.
      {"Oct 25 03:00:00 fw logd: 108 starting new log file: zone +0200, zone change to +0100, "
       "2026, now\n",
       2026, 9, 25, 3, 0, 0, 120},
      // A month that is not in the table leaves month 0.
      {"Foo 3 04:05:06 fw logd: 108 starting new log file 0000, 2020,\n", 2020, 0, 3, 4, 5, 6,
       0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(log_is_start_record(c.line));
    struct tm date;
    // Filling the struct with 0x55 bytes exposes any field the parser leaves unset; tm_isdst comes
    // back as -1 and tm_wday as 0.
    std::memset(&date, 0x55, sizeof date);
    short zone = 7;
    ASSERT_EQ(log_analyse_start_record(c.line, date, zone), 0);
    EXPECT_EQ(date.tm_year, c.year - 1900);
    EXPECT_EQ(date.tm_mon, c.month);
    EXPECT_EQ(date.tm_mday, c.day);
    EXPECT_EQ(date.tm_hour, c.hour);
    EXPECT_EQ(date.tm_min, c.minute);
    EXPECT_EQ(date.tm_sec, c.second);
    EXPECT_EQ(date.tm_isdst, -1);
    EXPECT_EQ(date.tm_wday, 0);
    EXPECT_EQ(zone, c.zone);
  }
}

// Without the comma after the zone or after the year, the parse fails with EFAULT and leaves date
// and zone as they were.
TEST(LogGrammar, StartRecordsWithoutTheirCommasFail) {
  const char* lines[] = {
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500 2026\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500, 2026\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500, change to -0400, 2026\n",
  };
  for (const char* line : lines) {
    struct tm date = {};
    date.tm_year = 77;
    short zone = 5;
    errno = 0;
    EXPECT_EQ(log_analyse_start_record(line, date, zone), -1) << line;
    EXPECT_EQ(errno, EFAULT) << line;
    EXPECT_EQ(date.tm_year, 77);
    EXPECT_EQ(zone, 5);
  }
  // Only the number 108 marks a start record, and the marker text is found anywhere in the line,
  // even without a date.
  EXPECT_FALSE(log_is_start_record("Dec 12 22:00:00 fw logd: 109 starting new log file\n"));
  EXPECT_TRUE(log_is_start_record("x108 starting new log file"));
}

// Years and zones beyond what a firewall writes are refused, not wrapped
// into a plausible date or overflowed into the broken-down time.
TEST(LogGrammar, StartRecordsWithImplausibleValuesFail) {
  // The short ",x N," lines carry just the year field. Years above 9999, negative years and values
  // past 32 bits are refused, as are zones of 2400 or more in either direction and oversized zone
  // words.
  const char* lines[] = {
      ",x 2147483648,",
      ",x 4294967295,",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500, 10000,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500, -1,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -0500, 99999999999999999999,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file 2400, 2026,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file -2400, 2026,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file 4294967295, 2026,\n",
      "Dec 12 22:00:00 fw logd: 108 starting new log file 3276800, 2026,\n",
  };
  for (const char* line : lines) {
    struct tm date = {};
    date.tm_year = 77;
    short zone = 5;
    errno = 0;
    EXPECT_EQ(log_analyse_start_record(line, date, zone), -1) << line;
    EXPECT_EQ(errno, EFAULT) << line;
    EXPECT_EQ(date.tm_year, 77);
    EXPECT_EQ(zone, 5);
  }
  struct tm date = {};
  short zone = 0;
  // These are the largest accepted values: 9999 gives tm_year 8099, and +2359 gives 23 * 60 + 59 =
  // 1439 minutes. No date fields are needed for the parse to succeed.
  ASSERT_EQ(log_analyse_start_record("+2359, 9999,", date, zone), 0);
  EXPECT_EQ(date.tm_year, 9999 - 1900);
  EXPECT_EQ(zone, 23 * 60 + 59);
}

}  // namespace
