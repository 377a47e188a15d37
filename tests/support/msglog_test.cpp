// The diagnostic log, read back from the real log file in the test's own
// log directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include "common/testenv.h"
#include "logtail.h"
#include "support/msglog.h"
#include "support/nordapaths.h"
#include "support/threads.h"

using qmapi_test::LogDir;
using qmapi_test::LogTail;

namespace {

std::string HostName() {
  char host[256];
  // The expected line prefix carries this name, so the lookup must succeed for the format checks
  // to mean anything.
  EXPECT_EQ(get_host_name(host, sizeof host), 0);
  return host;
}

std::string RegexQuote(const std::string& s) {
  // Escapes regex metacharacters so a host name matches literally; $& is the whole match, so "a.b"
  // becomes "a\.b".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class MsglogTest : public ::testing::Test {
 protected:
  // Every test starts with ident "qmc" and the process id in each line.
  void SetUp() override { msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0); }
  void TearDown() override {
    // Removes a stop marker left behind by a failed test, then reopens with the standard settings
    // so an ident change or close does not carry over.
    std::remove((LogDir() + "/NordaLogStopEvent").c_str());
    msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  }
};

TEST_F(MsglogTest, LineFormat) {
  LogTail log;
  msglog("401 Internal error: lost connection block");
  // regex_match must cover the whole appended text: a three-letter month, day, time with
  // milliseconds (seconds up to 60), host, ident[pid], the message and exactly one newline.
  std::regex line("[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} " +
                  RegexQuote(HostName()) + " qmc\\[" + std::to_string(getpid()) +
                  "\\]: 401 Internal error: lost connection block\n");
  EXPECT_TRUE(std::regex_match(log.Text(), line)) << log.Text();
}

TEST_F(MsglogTest, LineWithoutProcessIdOrIdent) {
  std::string prefix = " " + HostName() + " ";
  // Without MSGLOG_OPT_PID no "[pid]" follows the ident, so "tag" is followed directly by ": ".
  msglog_open("tag", 0, MSGLOG_FACILITY_LOCAL0);
  {
    LogTail log;
    msglog("201 notice");
    EXPECT_NE(log.Text().find(prefix + "tag: 201 notice\n"), std::string::npos) << log.Text();
  }
  // Without an ident the program's own name stands in.
  msglog_close();
  {
    LogTail log;
    msglog("202 notice");
    // The program name and the message are checked separately, so the text between them is not
    // fixed.
    EXPECT_NE(log.Text().find(prefix + "test_support"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find(": 202 notice\n"), std::string::npos) << log.Text();
  }
}

// The first digit chooses the priority: 1→6, 2→5, 3→4, 4→3, 5→1, 6→2, 7→0; an 8 or a letter gives
// 7.
TEST_F(MsglogTest, PriorityFromFirstCharacter) {
  struct Case {
    const char* message;
    int priority;
  } cases[] = {
      {"101 info", 6},  {"201 notice", 5}, {"301 warning", 4}, {"401 error", 3},
      {"501 alert", 1}, {"601 crit", 2},   {"701 emerg", 0},   {"801 other", 7},
      {"letter first", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A mask holding only this priority's bit lets the line through, and its complement within
    // 0xff then blocks it; for "401 error", priority 3 gives masks 0x08 and 0xf7.
    msglog_setmask(1 << c.priority);
    {
      LogTail log;
      msglog("%s", c.message);
      EXPECT_NE(log.Text().find(std::string(c.message) + "\n"), std::string::npos);
    }
    msglog_setmask(0xff & ~(1 << c.priority));
    {
      LogTail log;
      msglog("%s", c.message);
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST_F(MsglogTest, PercentFirstFormatsBeforeChoosingPriority) {
  msglog_setmask(1 << 5);
  LogTail log;
  msglog("%s", "%literal");
  // This formats to "450 Management…", whose leading 4 gives priority 3, outside mask 1<<5, so it
  // is dropped; "%literal" above still passes under this mask.
  msglog("%d Management of %s FAILED", 450, "fw1");  // priority 3: masked out here
  EXPECT_NE(log.Text().find("%literal\n"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("FAILED"), std::string::npos) << log.Text();
}

TEST_F(MsglogTest, DefaultMaskDropsDebug) {
  LogTail log;
  // No leading digit means priority 7, which the mask set by msglog_open drops, as it drops the
  // explicit priority 7 below.
  msglog("no number here");
  msglog_write(7, "debug line");
  // Facility bits are ORed above the priority; the low bits still select priority 6, which passes.
  msglog_write(6 | MSGLOG_FACILITY_LOCAL0, "explicit info");
  EXPECT_EQ(log.Text().find("no number"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("debug line"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find(": explicit info\n"), std::string::npos) << log.Text();
}

TEST_F(MsglogTest, FacilityAbove184IsRefused) {
  LogTail log;
  // Both calls use priority 3: facility 184 is still accepted, while 192 is refused and writes
  // nothing.
  msglog_write(184 | 3, "highest facility");
  msglog_write(192 | 3, "beyond the facilities");
  EXPECT_NE(log.Text().find("highest facility"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("beyond"), std::string::npos) << log.Text();
}

// Each %m becomes the text for the errno value at the time of the call, as errno_text gives it;
// %%m stays a literal "%m", and errno must survive the call.
TEST_F(MsglogTest, ErrorTextExpansion) {
  struct Case {
    int err;
    const char* format;
    std::string expected;
  } cases[] = {
      {10060, "301 Internal warning: net read failed (line %d) -- %m",
       "301 Internal warning: net read failed (line 633) -- Connection timed out.\n"},
      {ENOENT, "301 a %m b %m", std::string("301 a ") + strerror(ENOENT) + " b " +
                                    strerror(ENOENT) + "\n"},
      {0, "301 zero %m", "301 zero Error 0\n"},
      {10062, "301 odd %m", "301 odd Unknown error: 10062\n"},
      {EINVAL, "301 literal %%m kept", "301 literal %m kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    LogTail log;
    errno = c.err;
    // 633 fills only the %d of the first format; the other formats ignore the extra argument.
    msglog(c.format, 633);
    EXPECT_EQ(errno, c.err);
    std::string text = log.Text();
    ASSERT_GE(text.size(), c.expected.size());
    // Only the tail is compared, because the line starts with a timestamp and host.
    EXPECT_EQ(text.substr(text.size() - c.expected.size()), c.expected);
  }
}

TEST_F(MsglogTest, NewlinesBecomeBlanksAndLinesAreCut) {
  {
    LogTail log;
    msglog("301 first\nsecond\n");
    std::string text = log.Text();
    // Each newline, the trailing one included, becomes a blank, and the line then gets one final
    // newline: "first\nsecond\n" gives "first second " plus "\n".
    EXPECT_NE(text.find(": 301 first second \n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
  {
    LogTail log;
    msglog("301 %s", std::string(3000, 'x').c_str());
    std::string text = log.Text();
    // The whole line, prefix included, is cut to 1024 bytes: 1023 characters and the newline, so
    // index 1022 is the last 'x' kept.
    ASSERT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text[1022], 'x');
  }
}

// On Windows the stop event is machine-wide: raising it here would silence
// the other test programs running beside this one.  The platform tests
// cover the event there.
#ifndef _WIN32
TEST_F(MsglogTest, StopMarkerSuppressesLines) {
  // While this file exists in the log directory no line is written; removing it lets logging
  // resume.
  std::string marker = LogDir() + "/NordaLogStopEvent";
  qmapi_test::WriteFile(marker, "");
  {
    LogTail log;
    msglog("401 while stopped");
    EXPECT_EQ(log.Text(), "");
  }
  std::remove(marker.c_str());
  LogTail log;
  msglog("401 after stop");
  EXPECT_NE(log.Text().find("401 after stop\n"), std::string::npos);
}
#endif

// Permission bits; on Windows the file's access list decides.
#if !defined(_WIN32)
TEST_F(MsglogTest, LogFileIsOwnerOnlyPosix) {
  msglog("101 make sure the file exists");
  struct stat st;
  ASSERT_EQ(stat(qmapi_test::LogFilePath().c_str(), &st), 0);
#ifndef _WIN32  // there the access list says it (the platform tests)
  // Only the group and other bits are checked: both must be clear, so the file is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 077, 0u);
#endif
  char path[300];
  // logfile_path must build the same path that LogTail reads back.
  EXPECT_EQ(std::string(logfile_path(path, sizeof path)), qmapi_test::LogFilePath());
}
#endif

}  // namespace
