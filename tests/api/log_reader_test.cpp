// The log reader end to end: a log written by the emulator's log writer, read
// through a connected FirewallAdmin.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/testenv.h"
#include "log_site.h"
#include "log_tz.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmlog.h"

namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

// Checks an event against the record line it claims to come from.
void ExpectAtItsOffset(const std::string& file, const FirewallEvent& e) {
  ASSERT_GE(e.m_Offset, 0);
  ASSERT_GT(e.m_Length, 0);
  ASSERT_LE(static_cast<size_t>(e.m_Offset + e.m_Length), file.size());
  std::string line = file.substr(e.m_Offset, e.m_Length);
  EXPECT_EQ(line.back(), '\n');
  std::string text = e.m_Text.substr(0, e.m_Text.size() - 1);  // without the newline
  EXPECT_NE(line.find(text), std::string::npos) << line;
  if (e.m_Offset > 0) {
    EXPECT_EQ(file[e.m_Offset - 1], '\n');
  }
}

class LogReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(site_.writer().Begin(), 0); }

  // The records of the writer between first and last, as the reader should
  // report them.
  void ExpectRecord(const FirewallEvent& e, uint64_t seq) {
    qmsim::LogRecordSpec spec = qmsim::LogWriter::Describe(seq);
    EXPECT_EQ(SeqOf(e), seq);
    EXPECT_EQ(e.m_Component, spec.component);
    EXPECT_EQ(e.m_ProcessId, spec.pid);
    EXPECT_EQ(e.m_Number, static_cast<unsigned short>(spec.number));
    EXPECT_EQ(e.m_Text, spec.text + "\n");
    EXPECT_EQ(e.m_System, "qmsim");
  }

  LogSite site_;
};

TEST_F(LogReaderTest, OpenRefusesEmptyAndMissingLogs) {
  WriteFile(site_.Path("empty.logfile"), "");
  FirewallLog log(site_.admin());
  errno = 0;
  EXPECT_FALSE(log.Open(site_.Path("empty.logfile")));
  EXPECT_EQ(errno, ENODATA);
  EXPECT_FALSE(log.Open(site_.Path("absent")));
  FirewallEvent e;
  EXPECT_FALSE(log.GetNext(e));
  errno = 0;
  EXPECT_FALSE(log.Close());
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(log.SetPosition(3), 0);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(log.GetLogCreationTime(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(log.EnableRead(true));

  // A start record without its commas.
  WriteFile(site_.Path("bad.logfile"),
            "Dec 12 22:00:00.000 fw qmlogd[1]: 108 starting new log file -0500 2026\n");
  errno = 0;
  EXPECT_FALSE(log.Open(site_.Path("bad.logfile")));
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(LogReaderTest, DateAndZoneFromTheStartRecord) {
  WriteFile(site_.Path("zoned.logfile"),
            "Mar 29 03:00:00.000 fw qmlogd[1]: 108 starting new log file: zone -0500, year 2025, "
            "file 1\n"
            "Mar 29 03:00:01.250 fw gated[7]: 301 first\n");
  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(site_.Path("zoned.logfile")));
  int year, month, day, zone;
  log.GetLogDate(year, month, day, zone);
  EXPECT_EQ(year, 125);
  EXPECT_EQ(month, 2);
  EXPECT_EQ(day, 29);
  EXPECT_EQ(zone, -300);
  FirewallEvent e;
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(e.m_Text, "first\n");
  EXPECT_EQ(e.m_Time.millitm, 250);
  EXPECT_EQ(e.m_Time.timezone, -300);
  struct tm expected = {};
  expected.tm_year = 125;
  expected.tm_mon = 2;
  expected.tm_mday = 29;
  expected.tm_hour = 3;
  expected.tm_sec = 1;
  expected.tm_isdst = -1;
  EXPECT_EQ(e.m_Time.time, mktime(&expected));
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(e.m_Number, 108);
  EXPECT_EQ(e.m_Offset, 0);
  EXPECT_FALSE(log.GetPrevious(e));
  errno = 5;
  EXPECT_FALSE(log.MoreEvents());
  EXPECT_EQ(errno, 0);
}

TEST_F(LogReaderTest, LogWithoutStartRecordIsDatedFromItsFileTime) {
  ScopedTz tz("XST5");
  const std::string path = site_.Path("plain.logfile");
  WriteFile(path, "Jun 10 11:00:00 fw gated[7]: 120 plain record\n");
  // Noon of 10 June 2024 in a zone five hours west of UTC.
  struct utimbuf times;
  times.actime = times.modtime = UtcSeconds(2024, 6, 10, 17, 0, 0);
  ASSERT_EQ(utime(path.c_str(), &times), 0);

  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(path));
  int year, month, day, zone;
  log.GetLogDate(year, month, day, zone);
  EXPECT_EQ(year, 124);
  EXPECT_EQ(month, 5);
  EXPECT_EQ(day, 10);
  EXPECT_EQ(zone, 300);
  // The firewall's clock is this machine's, give or take the offset measured
  // when connecting.
  EXPECT_NEAR(log.GetLogCreationTime(), static_cast<double>(times.modtime), 2.0);
  FirewallEvent e;
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(e.m_Time.time, UtcSeconds(2024, 6, 10, 16, 0, 0));
  EXPECT_EQ(e.m_Time.timezone, 300);
}

TEST_F(LogReaderTest, WalksAWholeLogBackwardAndForward) {
  // Blank and foreign lines between the records take up bytes but are never
  // returned.
  const int kRecords = 20000;
  for (int done = 0; done < kRecords; done += 1000) {
    ASSERT_NE(site_.writer().Append(1000), 0u);
    ASSERT_EQ(site_.writer().AppendRaw("\n-- MARK --\n"), 0);
  }
  const std::string file = ReadFile(site_.Path());

  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(site_.Path()));
  EXPECT_TRUE(log.MoreEvents());
  FirewallEvent e;
  EXPECT_FALSE(log.GetNext(e));  // positioned at the end

  std::vector<FirewallEvent> backward;
  while (log.GetPrevious(e)) backward.push_back(e);
  ASSERT_EQ(backward.size(), static_cast<size_t>(kRecords + 1));
  EXPECT_FALSE(log.MoreEvents());

  ASSERT_EQ(log.SetPosition(0), 0);
  EXPECT_TRUE(log.MoreEvents());
  std::vector<FirewallEvent> forward;
  while (log.GetNext(e)) forward.push_back(e);
  ASSERT_EQ(forward.size(), backward.size());
  EXPECT_FALSE(log.MoreEvents());

  EXPECT_EQ(forward[0].m_Number, 108);
  EXPECT_EQ(forward[0].m_Offset, 0);
  for (size_t i = 0; i < forward.size(); ++i) {
    const FirewallEvent& f = forward[i];
    const FirewallEvent& b = backward[backward.size() - 1 - i];
    ASSERT_EQ(f.m_Offset, b.m_Offset) << i;
    ASSERT_EQ(f.m_Length, b.m_Length) << i;
    ASSERT_EQ(f.m_Text, b.m_Text) << i;
    ASSERT_EQ(f.m_Time.time, b.m_Time.time) << i;
    if (i > 0) {
      ASSERT_EQ(SeqOf(f), i) << f.m_Text;
    }
  }
  for (size_t i : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{12345},
                   forward.size() - 1})
    ExpectAtItsOffset(file, forward[i]);
  ExpectRecord(forward[1000], 1000);
  ExpectRecord(forward[1001], 1001);
  // Past the passed-over lines the offsets stay exact.
  EXPECT_EQ(forward[1001].m_Offset, forward[1000].m_Offset + forward[1000].m_Length + 12);
  EXPECT_EQ(static_cast<size_t>(forward.back().m_Offset + forward.back().m_Length) + 12,
            file.size());
}

TEST_F(LogReaderTest, FiltersOfEveryKind) {
  site_.writer().Append(300);
  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(site_.Path()));

  auto count = [&log](std::vector<uint64_t>* seqs = nullptr) {
    EXPECT_EQ(log.SetPosition(0), 0);
    FirewallEvent e;
    int n = 0;
    while (log.GetNext(e)) {
      ++n;
      if (seqs) seqs->push_back(SeqOf(e));
    }
    return n;
  };
  auto expected = [](auto pred) {
    int n = 0;
    for (uint64_t s = 1; s <= 300; ++s) n += pred(qmsim::LogWriter::Describe(s), s) ? 1 : 0;
    return n;
  };
  ASSERT_EQ(count(), 301);

  std::list<FirewallEventFilter*>::iterator handle;
  {
    FirewallEventFilter f;
    f.AddComponent("smtpd");
    f.AddComponent("kernel");
    ASSERT_TRUE(log.AddFilter(f, handle));
    f.AddComponent("gated");  // the reader keeps its own copy
  }
  const int smtpdOrKernel = expected([](const qmsim::LogRecordSpec& r, uint64_t) {
    return r.component == "smtpd" || r.component == "kernel";
  });
  EXPECT_EQ(count(), smtpdOrKernel);

  std::list<FirewallEventFilter*>::iterator second;
  {
    FirewallEventFilter f;
    f.AddEventType(QMAPI::FIREWALL_EVENT_UNKNOWN);
    f.AddEventType(QMAPI::FIREWALL_EVENT_WARNING);
    ASSERT_TRUE(log.AddFilter(f, second));
  }
  std::vector<uint64_t> seqs;
  EXPECT_EQ(count(&seqs), expected([](const qmsim::LogRecordSpec& r, uint64_t) {
              return (r.component == "smtpd" || r.component == "kernel") &&
                     (r.number == 301 || r.number < 100 || r.number > 799);
            }));
  for (uint64_t s : seqs) {
    int n = qmsim::LogWriter::Describe(s).number;
    EXPECT_TRUE(n == 301 || n == 99 || n == 800 || n == 1234) << s;
  }
  log.DeleteFilter(second);
  EXPECT_EQ(count(), smtpdOrKernel);
  log.DeleteFilter(handle);
  EXPECT_EQ(count(), 301);

  struct Case {
    const char* name;
    FirewallEventFilter filter;
    int expected;
  };
  std::vector<Case> cases;
  {
    FirewallEventFilter f;
    f.AddSystem("qmsim");
    cases.push_back({"system", f, 301});
    FirewallEventFilter g;
    g.AddSystem("QMSIM");
    cases.push_back({"system case", g, 0});
  }
  {
    FirewallEventFilter f;
    f.AddProcessId(1001);
    f.AddProcessId(2002);
    cases.push_back({"pids", f, expected([](const qmsim::LogRecordSpec& r, uint64_t) {
                       return r.pid == 1001 || r.pid == 2002;
                     })});
  }
  {
    FirewallEventFilter f;
    f.AddEventNumber(450);
    f.AddEventNumber(108);
    cases.push_back({"numbers", f, 1 + expected([](const qmsim::LogRecordSpec& r, uint64_t) {
                                     return r.number == 450;
                                   })});
  }
  {
    FirewallEventFilter f;
    f.AddTextPattern("DENIED PACKET");
    cases.push_back({"pattern", f, expected([](const qmsim::LogRecordSpec&, uint64_t s) {
                       return s % 4 == 0;
                     })});
  }
  {
    FirewallEventFilter f;
    f.AddSystem("nobody");
    f.Disable();
    cases.push_back({"disabled", f, 301});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<FirewallEventFilter*>::iterator h;
    ASSERT_TRUE(log.AddFilter(c.filter, h));
    EXPECT_EQ(count(), c.expected);
    log.DeleteFilter(h);
  }

  // Time bounds: the last record's own time, to the millisecond, is inside.
  FirewallEvent last;
  ASSERT_EQ(log.SetPosition(-1), -2);
  ASSERT_TRUE(log.GetPrevious(last));
  {
    FirewallEventFilter f;
    f.SetStartTime(last.m_Time);
    f.SetEndTime(last.m_Time);
    ASSERT_TRUE(log.AddFilter(f, handle));
    // Every record of one Append shares its time: all 300 match; the start
    // record is earlier only when a second or millisecond passed.
    int n = count();
    EXPECT_GE(n, 300);
    log.DeleteFilter(handle);
    struct timeb after = last.m_Time;
    after.millitm += 1;
    FirewallEventFilter g;
    g.SetStartTime(after);
    ASSERT_TRUE(log.AddFilter(g, handle));
    EXPECT_EQ(count(), 0);  // reads through to the end and finds nothing
    EXPECT_FALSE(log.MoreEvents());
  }
  // Close destroys the reader's filters: a reopened log shows everything.
  ASSERT_TRUE(log.Close());
  ASSERT_TRUE(log.Open(site_.Path()));
  EXPECT_EQ(count(), 301);
}

TEST_F(LogReaderTest, PositionsByLineAndByOffset) {
  site_.writer().Append(200);
  site_.writer().AppendRaw("\n");  // line 201, blank
  site_.writer().Append(10);       // lines 202..211
  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(site_.Path()));
  FirewallEvent e;

  ASSERT_EQ(log.SetPosition(150), 150);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 150u);
  const long line150 = e.m_Offset;
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 150u);
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 149u);

  ASSERT_EQ(log.SetPosition(202), 202);  // the blank line 201 counts
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 201u);

  EXPECT_EQ(log.SetPosition(-1), -2);
  EXPECT_FALSE(log.GetNext(e));
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 210u);
  EXPECT_EQ(log.SetPosition(-7), 0);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(e.m_Number, 108);
  EXPECT_EQ(log.SetPosition(1000000), 1000000);
  EXPECT_FALSE(log.GetNext(e));
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 210u);

  // A remembered line is sought directly: after one early line is split in
  // two (same bytes, one line more), counting would land a line earlier.
  std::string file = ReadFile(site_.Path());
  size_t firstEnd = file.find('\n', file.find('\n') + 1);  // end of line 1
  size_t blank = file.rfind(' ', firstEnd);
  file[blank] = '\n';
  WriteFile(site_.Path(), file);
  ASSERT_EQ(log.SetPosition(150), 150);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 150u);
  EXPECT_EQ(e.m_Offset, line150);
  ASSERT_EQ(log.SetPosition(151), 151);  // not remembered: counted afresh
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 150u);

  // By byte offset: inside a line goes on to the next one; a record's first
  // byte stays; a line that is no record is passed.
  EXPECT_EQ(log.SetFilePosition(line150 + 5), line150 + e.m_Length);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 151u);
  EXPECT_EQ(log.SetFilePosition(line150), line150);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 150u);
  const long blankAt = static_cast<long>(file.find("\n\n") + 1);
  EXPECT_EQ(log.SetFilePosition(blankAt), blankAt + 1);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 201u);
  EXPECT_EQ(log.SetFilePosition(blankAt + 1), blankAt + 1);
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 200u);
}

TEST_F(LogReaderTest, FollowsAppendsAndNoticesANewLogFile) {
  site_.writer().Append(5);
  FirewallLog log(site_.admin());
  ASSERT_TRUE(log.Open(site_.Path()));
  const long created = log.GetLogCreationTime();
  ASSERT_NE(created, -1);
  FirewallEvent e;
  EXPECT_FALSE(log.GetNext(e));
  site_.writer().Append(3);
  for (uint64_t s = 6; s <= 8; ++s) {
    ASSERT_TRUE(log.GetNext(e));
    ExpectRecord(e, s);
  }
  EXPECT_FALSE(log.GetNext(e));

  // A half-written last line waits until its newline arrives.
  ASSERT_EQ(site_.writer().AppendRaw("Dec 12 22:00:00.000 qmsim-log gated[1]: 120 par"), 0);
  EXPECT_FALSE(log.GetNext(e));
  ASSERT_EQ(site_.writer().AppendRaw("tial\n"), 0);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(e.m_Text, "partial\n");

  ASSERT_TRUE(log.EnableRead(false));
  site_.writer().Append(1);
  EXPECT_FALSE(log.GetNext(e));
  ASSERT_TRUE(log.EnableRead(true));
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 9u);

  ASSERT_EQ(site_.writer().Rotate(), 0);
  site_.writer().Append(2);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(e.m_Number, 108);
  EXPECT_EQ(e.m_Offset, 0);
  EXPECT_NE(e.m_Text.find("file 2"), std::string::npos);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 10u);
  EXPECT_GT(log.GetLogCreationTime(), created);

  // GetLogCreationTime notices a new file by itself, too.
  ASSERT_EQ(site_.writer().Rotate(), 0);
  site_.writer().Append(1);
  const long before = log.GetLogCreationTime();
  ASSERT_EQ(site_.writer().Rotate(), 0);
  EXPECT_GT(log.GetLogCreationTime(), before);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(e.m_Number, 108);
  EXPECT_FALSE(log.GetNext(e));
}

// The connection dropped before every request of a reading session in turn:
// each run either reads the whole log or ends in a QVException with the
// connection lost, never in a shorter log taken for the whole.  (Run under
// the leak checker, it also shows that no half-built record is lost.)
TEST(LogReaderBrokenConnection, EveryRequestOfAReadingSession) {
  const int kRecords = 80;  // more than one cache window, several reads
  bool completed = false;
  for (int drop = 1; drop < 300 && !completed; ++drop) {
    SCOPED_TRACE(drop);
    qmsim::Options options;
    options.scenario.drop_after_requests = drop;
    qmapi_test::Emulator emulator(options);
    qmsim::LogWriter& writer = emulator.server().log_writer();
    ASSERT_EQ(writer.Begin(), 0);
    writer.Append(kRecords);
    FirewallAdmin admin;
    bool connected = false;
    try {
      connected = admin.Connect("127.0.0.1", emulator.password(), emulator.port());
    } catch (const QVException&) {
    }
    if (!connected) continue;  // dropped while connecting
    bool thrown = false;
    int read = 0;
    try {
      FirewallLog log(admin);
      if (log.Open(emulator.layout().log + "/logfile")) {
        FirewallEvent e;
        while (log.GetPrevious(e)) ++read;
        log.SetPosition(0);
        while (log.GetNext(e)) ++read;
      }
    } catch (const QVException& e) {
      thrown = true;
      EXPECT_EQ(e.Code(), 18000u);
    }
    if (thrown) {
      EXPECT_EQ(admin.GetState(), QMAPI::connection_lost);
    } else if (admin.IsConnected()) {
      // The start record and every record, backward and forward.
      EXPECT_EQ(read, 2 * (kRecords + 1));
      completed = read == 2 * (kRecords + 1);
    }
    EXPECT_TRUE(admin.Disconnect());
  }
  EXPECT_TRUE(completed);
}

// A Windows firewall of version 5.1 or later keeps CR LF line ends: the log
// is read in binary mode, texts come without the carriage return, and the
// offsets and lengths still count every byte of the file.
TEST(LogReaderWindows, CrLfLogInBothDirections) {
  LogSite site(qmsim::Personality::WindowsNT);
  site.writer().Append(300);
  ASSERT_EQ(site.writer().AppendRaw("\r\n-- MARK --\r\n"), 0);
  site.writer().Append(100);
  const std::string file = ReadFile(site.Path());

  FirewallLog log(site.admin());
  ASSERT_TRUE(log.Open(site.Path()));
  FirewallEvent e;
  std::vector<FirewallEvent> backward, forward;
  while (log.GetPrevious(e)) backward.push_back(e);
  ASSERT_EQ(log.SetPosition(0), 0);
  while (log.GetNext(e)) forward.push_back(e);
  ASSERT_EQ(forward.size(), 401u);
  ASSERT_EQ(backward.size(), forward.size());
  for (size_t i = 0; i < forward.size(); ++i) {
    const FirewallEvent& f = forward[i];
    ASSERT_EQ(f.m_Offset, backward[backward.size() - 1 - i].m_Offset) << i;
    ASSERT_EQ(f.m_Text, backward[backward.size() - 1 - i].m_Text) << i;
    ASSERT_EQ(file.compare(f.m_Offset + f.m_Length - 2, 2, "\r\n"), 0) << i;
    ASSERT_EQ(f.m_Text.find('\r'), std::string::npos) << i;
    if (i > 0) {
      ASSERT_EQ(SeqOf(f), i);
    }
    ExpectAtItsOffset(file, f);
  }
  EXPECT_EQ(forward[301].m_Offset, forward[300].m_Offset + forward[300].m_Length + 14);

  EXPECT_EQ(log.SetFilePosition(forward[150].m_Offset + 3), forward[151].m_Offset);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 151u);
  ASSERT_EQ(log.SetPosition(200), 200);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(e.m_Offset, forward[200].m_Offset);
}

}  // namespace
