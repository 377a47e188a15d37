// The remote file object end to end: line reading both ways, raw reads and
// writes, positioning, and its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

class FileTest : public AdminTest {
 protected:
  // Reads every line forward, then every line backward.
  void ExpectLinesBothWays(const std::string& name, const std::string& mode,
                           const std::vector<std::string>& lines) {
    FirewallFile f(admin_);
    ASSERT_TRUE(f.FOpen(Remote(name), mode));
    std::string line;
    for (const std::string& want : lines) {
      ASSERT_EQ(f.FGets(line), static_cast<int>(want.size()));
      ASSERT_TRUE(line == want) << line.substr(0, 40);
    }
    EXPECT_EQ(f.FGets(line), 0);
    EXPECT_TRUE(f.FEof());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      ASSERT_EQ(f.FBacks(line), static_cast<int>(it->size()));
      ASSERT_TRUE(line == *it) << line.substr(0, 40);
    }
    EXPECT_EQ(f.FBacks(line), 0);
    EXPECT_TRUE(f.FBof());
    EXPECT_TRUE(f.FClose());
  }
};

TEST_P(FileTest, ShortLinesAndALastLineWithoutLineEnd) {
  WriteFile(Local("two"), "a\nbb\n");
  ExpectLinesBothWays("two", "rb", {"a\n", "bb\n"});
  WriteFile(Local("open end"), "x\n\ncc");
  ExpectLinesBothWays("open end", "rb", {"x\n", "\n", "cc"});
}

TEST_P(FileTest, LongLinesGrowTheBuffer) {
  std::vector<std::string> lines = {std::string(10000, 'L') + "\n", "short\n",
                                    std::string(5000, 'M') + "\n", std::string(20000, 'N')};
  std::string all;
  for (const std::string& l : lines) all += l;
  WriteFile(Local("long"), all);
  ExpectLinesBothWays("long", "rb", lines);
}

TEST_P(FileTest, BinaryModeTurnsCrLfIntoLf) {
  WriteFile(Local("crlf"), "one\r\ntwo\r\n\r\nlast");
  ExpectLinesBothWays("crlf", "rb", {"one\n", "two\n", "\n", "last"});
}

TEST_P(FileTest, TextModeDeliversTheSystemsLineEnds) {
  // A Windows NT firewall keeps CR LF and hands out LF in text mode.
  WriteFile(Local("text"), Nt() ? "one\r\ntwo\r\n" : "one\ntwo\n");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("text"), "r"));
  std::string line;
  EXPECT_EQ(f.FGets(line), 4);
  EXPECT_EQ(line, "one\n");
  EXPECT_EQ(f.FGets(line), 4);
  // Positions count the stored bytes.
  EXPECT_EQ(f.FTell(), Nt() ? 10 : 8);
  EXPECT_EQ(f.FGets(line), 0);
}

TEST_P(FileTest, ManyLinesBackwardCostOneReadPer4096Bytes) {
  std::string all;
  for (int i = 0; all.size() < 100000; ++i) all += "record " + std::to_string(i) + " of the log\n";
  WriteFile(Local("log"), all);
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("log"), "rb"));
  ASSERT_EQ(f.FSeek(0, 2), static_cast<long>(all.size()));
  uint64_t reads = Requests('E');
  std::string line, back;
  int n;
  while ((n = f.FBacks(line)) > 0) back = line + back;
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(back == all);
  uint64_t blocks = (all.size() + 4095) / 4096;
  EXPECT_LE(Requests('E') - reads, blocks + 1);
}

TEST_P(FileTest, ChangingDirectionKeepsTheLinesInStep) {
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; all.size() < 30000; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(i % 50, '.') + "\n");
    all += lines.back();
  }
  WriteFile(Local("both"), all);
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("both"), "rb"));
  ASSERT_EQ(f.FSeek(0, 2), static_cast<long>(all.size()));
  std::string line;
  size_t at = lines.size();
  // Back past several 4096-byte blocks, then forward again to the end.
  for (int i = 0; i < 300; ++i) {
    ASSERT_GT(f.FBacks(line), 0);
    ASSERT_EQ(line, lines[--at]);
  }
  while (at < lines.size()) {
    ASSERT_GT(f.FGets(line), 0);
    ASSERT_EQ(line, lines[at++]);
  }
  EXPECT_EQ(f.FGets(line), 0);
  ASSERT_GT(f.FBacks(line), 0);
  EXPECT_EQ(line, lines.back());
}

TEST_P(FileTest, SeekAndTell) {
  WriteFile(Local("seek"), "0123\n5678\nabcd\n");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("seek"), "rb"));
  uint64_t seeks = Requests('H');
  EXPECT_EQ(f.FSeek(0, 1), 0);
  EXPECT_EQ(Requests('H'), seeks);
  std::string line;
  ASSERT_EQ(f.FGets(line), 5);
  EXPECT_EQ(f.FTell(), 5);
  // Inside the buffer: no request.
  EXPECT_EQ(f.FSeek(10, 0), 10);
  EXPECT_EQ(f.FSeek(-5, 1), 5);
  EXPECT_EQ(Requests('H'), seeks);
  ASSERT_EQ(f.FGets(line), 5);
  EXPECT_EQ(line, "5678\n");
  // From the end: on the firewall, buffer emptied.
  EXPECT_EQ(f.FSeek(0, 2), 15);
  EXPECT_EQ(Requests('H'), seeks + 1);
  EXPECT_EQ(f.FTell(), 15);
  EXPECT_EQ(f.FGets(line), 0);
  EXPECT_TRUE(f.FEof());
  // Back to the start after the end was seen: the lines are there again.
  EXPECT_EQ(f.FSeek(5, 0), 5);
  ASSERT_EQ(f.FGets(line), 5);
  EXPECT_EQ(line, "5678\n");
  errno = 0;
  EXPECT_EQ(f.FSeek(0, 7), -1);
  EXPECT_EQ(f.FSize(), 15);
}

// Positions are bytes of the file in every mode, also where the firewall
// delivers CR LF as LF: FTell's answer is a place FSeek returns to, and a
// raw read or write starts where the lines stopped, whichever of the buffer
// or the firewall has the bytes.  The file spans several buffer fills.
TEST_P(FileTest, PositionsAreFileBytesForLinesAndBlocks) {
  std::vector<std::string> lines;
  std::string stored;
  for (int i = 0; stored.size() < 12000; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(i % 40, '-') + "\n");
    stored += lines.back().substr(0, lines.back().size() - 1) + (Nt() ? "\r\n" : "\n");
  }
  WriteFile(Local("crlf"), stored);
  for (const char* mode : {"r", "rb"}) {
    SCOPED_TRACE(mode);
    FirewallFile f(admin_);
    ASSERT_TRUE(f.FOpen(Remote("crlf"), mode));
    std::string line;
    std::vector<long> starts;
    for (size_t i = 0; i < lines.size(); ++i) {
      starts.push_back(f.FTell());
      ASSERT_GT(f.FGets(line), 0);
      ASSERT_EQ(line, lines[i]);
    }
    starts.push_back(f.FTell());
    EXPECT_EQ(starts.back(), static_cast<long>(stored.size()));
    for (size_t i : {lines.size() - 1, size_t{0}, lines.size() / 2, size_t{3}}) {
      ASSERT_EQ(f.FSeek(starts[i], 0), starts[i]);
      ASSERT_GT(f.FGets(line), 0);
      EXPECT_EQ(line, lines[i]) << i;
      ASSERT_EQ(f.FSeek(-static_cast<long>(starts[i + 1] - starts[i]), 1), starts[i]);
      // A block read from the same place gives the same bytes.
      char area[8] = {};
      ASSERT_EQ(f.FRead(area, 4), 4);
      EXPECT_EQ(std::string(area, 4), lines[i].substr(0, 4)) << i;
      ASSERT_GT(f.FGets(line), 0);
      EXPECT_EQ(line, lines[i].substr(4)) << i;
    }
    // Backward from the end, after the file was read to it.
    ASSERT_EQ(f.FSeek(0, 2), static_cast<long>(stored.size()));
    for (size_t i = lines.size(); i-- > 0;) {
      ASSERT_GT(f.FBacks(line), 0) << i;
      ASSERT_EQ(line, lines[i]);
      ASSERT_EQ(f.FTell(), starts[i]);
    }
    EXPECT_EQ(f.FBacks(line), 0);
    EXPECT_TRUE(f.FClose());
  }
}

TEST_P(FileTest, RawReadsAskForAtMost4096Bytes) {
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(Local("raw"), data);
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("raw"), "rb"));
  std::vector<char> area(20000);
  EXPECT_EQ(f.FRead(area.data(), 20000), 4096);
  EXPECT_EQ(f.FRead(area.data() + 4096, 20000), 4096);
  EXPECT_EQ(f.FRead(area.data() + 8192, 20000), 10000 - 8192);
  EXPECT_EQ(f.FRead(area.data(), 20000), 0);
  EXPECT_EQ(std::string(area.data(), 4096), data.substr(0, 4096));
  EXPECT_EQ(std::string(area.data() + 4096, 10000 - 4096), data.substr(4096));
  // The connection still answers in step.
  struct stat st {};
  EXPECT_TRUE(admin_.FStat(Remote("raw"), st));
  EXPECT_EQ(st.st_size, 10000);
}

TEST_P(FileTest, WritesPutsAndClose) {
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("written"), "wb"));
  ASSERT_TRUE(f.FPuts("abc"));
  std::string big(9000, 'q');
  ASSERT_TRUE(f.FPuts(big));  // does not fit: sent with what was buffered
  ASSERT_TRUE(f.FPuts("end"));
  EXPECT_TRUE(f.FClose());
  EXPECT_EQ(ReadFile(Local("written")), "abc\n" + big + "\nend\n");
  EXPECT_TRUE(f.FClose());  // closed already

  ASSERT_TRUE(f.FOpen(Remote("written"), "ab"));
  std::string block(10000, 'w');
  EXPECT_EQ(f.FWrite(block.data(), static_cast<int>(block.size())), 10000);
  EXPECT_TRUE(f.FClose());
  EXPECT_EQ(ReadFile(Local("written")).size(), 4 + 9001 + 4 + 10000u);
}

// Text that FPuts holds back is part of the file from the caller's view: a
// write, seek, read or position that follows finds it written, and FPuts
// after reads writes at the place the lines stopped.
TEST_P(FileTest, PutsTextComesBeforeWhatFollows) {
  struct Case {
    const char* name;
    const char* initial;
    const char* mode;
    void (*steps)(FirewallFile& f);
    const char* expected;
  };
  static const Case kCases[] = {
      {"then a write", "", "w+b",
       [](FirewallFile& f) {
         ASSERT_TRUE(f.FPuts("one"));
         EXPECT_EQ(f.FWrite("XY", 2), 2);
       },
       "one\nXY"},
      {"then a seek and a write over it", "", "wb",
       [](FirewallFile& f) {
         ASSERT_TRUE(f.FPuts("one"));
         EXPECT_EQ(f.FSeek(0, 0), 0);
         EXPECT_EQ(f.FWrite("O", 1), 1);
       },
       "One\n"},
      {"then positions and reads", "", "w+b",
       [](FirewallFile& f) {
         ASSERT_TRUE(f.FPuts("one"));
         ASSERT_TRUE(f.FPuts("two"));
         EXPECT_EQ(f.FTell(), 8);
         EXPECT_EQ(f.FSeek(-4, 1), 4);
         std::string line;
         EXPECT_EQ(f.FGets(line), 4);
         EXPECT_EQ(line, "two\n");
         EXPECT_EQ(f.FBacks(line), 4);
         EXPECT_EQ(line, "two\n");
         char area[4] = {};
         EXPECT_EQ(f.FRead(area, 4), 4);
         EXPECT_EQ(std::string(area, 4), "two\n");
       },
       "one\ntwo\n"},
      {"after reading lines", "aaaa\nbbbb\ncccc\n", "r+b",
       [](FirewallFile& f) {
         std::string line;
         ASSERT_EQ(f.FGets(line), 5);
         ASSERT_TRUE(f.FPuts("BBBB"));
         EXPECT_EQ(f.FTell(), 10);
         ASSERT_EQ(f.FGets(line), 5);
         EXPECT_EQ(line, "cccc\n");
       },
       "aaaa\nBBBB\ncccc\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(Local("mixed"), c.initial);
    FirewallFile f(admin_);
    ASSERT_TRUE(f.FOpen(Remote("mixed"), c.mode));
    c.steps(f);
    EXPECT_TRUE(f.FClose());
    EXPECT_EQ(ReadFile(Local("mixed")), c.expected);
  }
}

TEST_P(FileTest, CloseReportsBufferedTextThatWasNotWritten) {
  WriteFile(Local("read only"), "x");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("read only"), "r"));
  ASSERT_TRUE(f.FPuts("never lands"));  // buffered
  errno = 0;
  EXPECT_FALSE(f.FClose());
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ReadFile(Local("read only")), "x");
  // Closed and released all the same.
  EXPECT_EQ(f.FTell(), -1);
  FirewallFile other(admin_);
  EXPECT_TRUE(other.FOpen(Remote("read only"), "r"));
}

TEST_P(FileTest, OpenModesAndRefusals) {
  WriteFile(Local("m"), "x");
  FirewallFile f(admin_);
  errno = 0;
  EXPECT_FALSE(f.FOpen(Remote("m"), "x"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(f.FOpen(Remote("m"), ""));
  EXPECT_EQ(errno, EINVAL);
  ASSERT_TRUE(f.FOpen(Remote("m"), "a+"));
  EXPECT_FALSE(f.FOpen(Remote("m"), "r"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(f.FSize(), 1);
  EXPECT_TRUE(f.FClose());
  errno = 0;
  EXPECT_FALSE(f.FOpen(Remote("no such file"), "r"));
  EXPECT_EQ(errno, ENOENT);
  std::string line;
  EXPECT_EQ(f.FGets(line), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(f.FBacks(line), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_P(FileTest, SecondOpenOnTheSameThreadFailsAtOnce) {
  WriteFile(Local("held"), "x");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("held"), "r"));
  uint64_t opens = Requests('C'), commands = Requests('J');

  FirewallFile second(admin_);
  errno = 0;
  EXPECT_FALSE(second.FOpen(Remote("held"), "r"));
  EXPECT_EQ(errno, ENOLCK);
  std::list<std::string*> names;
  EXPECT_FALSE(admin_.FEnum(Remote("*"), names));
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(Requests('C'), opens);
  // FEnum's listing command and the removal of its output, nothing else.
  EXPECT_EQ(Requests('J'), commands + 2);

  // Another thread waits until the file is closed.
  bool opened = false;
  std::thread t([&] {
    FirewallFile theirs(admin_);
    opened = theirs.FOpen(Remote("held"), "r");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened);
  EXPECT_TRUE(f.FClose());
  t.join();
  EXPECT_TRUE(opened);
}

TEST_P(FileTest, CloseReportsACloseTheFirewallNeverAnswered) {
  // Connecting, then the open and its status request, then one read: the
  // close is the first request the firewall drops.
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + 3;
  StartAndConnect(o);
  WriteFile(Local("short"), "x\n");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("short"), "r"));
  std::string line;
  ASSERT_EQ(f.FGets(line), 2);
  EXPECT_THROW(f.FClose(), QVException);
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
  // Closed and unregistered all the same: the file-open lock is free again
  // (a second open gets as far as the dead connection, not ENOLCK).
  errno = 0;
  EXPECT_EQ(f.FTell(), -1);
  EXPECT_EQ(errno, EBADF);
  FirewallFile other(admin_);
  try {
    EXPECT_FALSE(other.FOpen(Remote("short"), "r"));
    EXPECT_NE(errno, ENOLCK);
  } catch (const QVException&) {
  }
  EXPECT_TRUE(admin_.Disconnect());
}

// Files opened and closed by two threads through one object: the registry
// is changed only under the file-open lock (the thread checker's run of this
// test shows it), and every open and close succeeds.
TEST_P(FileTest, OpensAndClosesFromTwoThreads) {
  WriteFile(Local("a"), "a\n");
  WriteFile(Local("b"), "b\n");
  std::atomic<int> failures{0};
  auto worker = [&](const std::string& name) {
    FirewallFile f(admin_);
    std::string line;
    for (int i = 0; i < 20; ++i) {
      if (!f.FOpen(Remote(name), "r") || f.FGets(line) != 2 || line != name + "\n" || !f.FClose())
        ++failures;
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(admin_.Disconnect());
}

ADMIN_TEST_INSTANTIATE(FileTest);

// A line longer than the line buffer's limit fails, in both directions,
// instead of growing the buffer without end; the lines around it still read.
class LineLimitTest : public AdminTest {};

TEST_P(LineLimitTest, LineBeyondSixteenMebibytes) {
  const size_t kLimit = 16u << 20;
  WriteFile(Local("huge"), "head\n" + std::string(kLimit, 'h') + "\ntail\n");
  FirewallFile f(admin_);
  ASSERT_TRUE(f.FOpen(Remote("huge"), "rb"));
  std::string line;
  ASSERT_EQ(f.FGets(line), 5);
  errno = 0;
  EXPECT_EQ(f.FGets(line), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  ASSERT_EQ(f.FSeek(0, 2), static_cast<long>(kLimit + 11));
  ASSERT_EQ(f.FBacks(line), 5);
  EXPECT_EQ(line, "tail\n");
  errno = 0;
  EXPECT_EQ(f.FBacks(line), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_TRUE(f.FClose());
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
}

INSTANTIATE_TEST_SUITE_P(Unix, LineLimitTest,
                         ::testing::Values(Variant{qmsim::Personality::Unix, Protection::Password}),
                         VariantName);

}  // namespace
}  // namespace admin_test
