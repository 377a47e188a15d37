// The emulator's log writer speaks the grammar the reader expects.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "api/log_grammar.h"
#include "common/testenv.h"
#include "log_tz.h"
#include "logwriter.h"
#include "qmapi/qmlog.h"

namespace {

// Each line gets its "\n" back, the form log_parse_record is given; a last line without a newline
// gets one too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

TEST(LogWriter, StartRecordRecordsAndRotation) {
  // POSIX TZ rule: five hours west, with summer time from the second Sunday of March to the first
  // Sunday of November, so the start record's zone is -300 or -240 minutes depending on today.
  ScopedTz tz("XST5XDT,M3.2.0,M11.1.0");
  const std::string dir = qmapi_test::MakeTempDir("logwriter");
  qmsim::LogWriter w(dir, "fw1");
  ASSERT_EQ(w.Begin(), 0);
  // A second Begin keeps the file, so after 25 appends it holds 26 lines: the start record and
  // seqs 1 to 25.
  ASSERT_EQ(w.Begin(), 0);  // an existing log is kept
  EXPECT_EQ(w.Append(25), 1u);
  EXPECT_EQ(w.written(), 25u);

  std::vector<std::string> lines = Lines(qmapi_test::ReadFile(w.path()));
  ASSERT_EQ(lines.size(), 26u);
  ASSERT_TRUE(log_is_start_record(lines[0]));
  struct tm date = {};
  short zone = 0;
  ASSERT_EQ(log_analyse_start_record(lines[0], date, zone), 0);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(date.tm_year, local.tm_year);
  EXPECT_EQ(zone, local.tm_isdst > 0 ? -240 : -300);

  for (uint64_t seq = 1; seq <= 25; ++seq) {
    SCOPED_TRACE(lines[seq]);
    FirewallEvent e;
    ASSERT_EQ(log_parse_record(lines[seq], date.tm_year, zone, e), 0);
    qmsim::LogRecordSpec spec = qmsim::LogWriter::Describe(seq);
    EXPECT_EQ(e.m_System, "fw1");
    EXPECT_EQ(e.m_Component, spec.component);
    EXPECT_EQ(e.m_ProcessId, spec.pid);
    EXPECT_EQ(e.m_Number, static_cast<unsigned short>(spec.number));
    EXPECT_EQ(e.m_Text, spec.text + "\n");
    // Records are stamped when written, so each time lies within 5 s of now.
    EXPECT_NEAR(static_cast<double>(e.m_Time.time), static_cast<double>(now), 5.0);
  }

  // Rotation keeps the old file and dates the new start record later, even
  // within the same second.
  ASSERT_EQ(w.Rotate(), 0);
  // After two rotations, .1 holds the first file's 26 lines, while .2 and the current file hold
  // only a start record.
  ASSERT_EQ(w.Rotate(), 0);
  EXPECT_EQ(Lines(qmapi_test::ReadFile(w.path() + ".1")).size(), 26u);
  std::vector<std::string> second = Lines(qmapi_test::ReadFile(w.path() + ".2"));
  std::vector<std::string> third = Lines(qmapi_test::ReadFile(w.path()));
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  struct tm d2 = {}, d3 = {};
  ASSERT_EQ(log_analyse_start_record(second[0], d2, zone), 0);
  ASSERT_EQ(log_analyse_start_record(third[0], d3, zone), 0);
  EXPECT_GT(mktime(&d2), mktime(&date));
  EXPECT_GT(mktime(&d3), mktime(&d2));
  // Seqs go on across files: the next Append starts at 26.
  EXPECT_EQ(w.Append(1), 26u);
}

TEST(LogWriter, AppendsAtARate) {
  const std::string dir = qmapi_test::MakeTempDir("logwriter");
  qmsim::LogWriter w(dir, "fw1");
  ASSERT_EQ(w.Begin(), 0);
  w.StartRate(200);
  // Polls at most 500 times 10 ms, about 5 s, for 20 records.
  for (int i = 0; i < 500 && w.written() < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  w.Stop();
  uint64_t n = w.written();
  EXPECT_GE(n, 20u);
  // The count must not move after Stop returns, and the file holds those n records plus the start
  // record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.written(), n);
  EXPECT_EQ(Lines(qmapi_test::ReadFile(w.path())).size(), n + 1);
}

}  // namespace
