// Shell and file commands end to end, in both firewall personalities: file
// names with blanks and shell metacharacters are handled as themselves and
// nothing else runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using qmapi_test::ReadFile;
using qmapi_test::RandomBytes;
using qmapi_test::RandomText;
using qmapi_test::WriteFile;
namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Where the emulator runs on Windows, the Unix firewall's files are Windows
// files, whose names cannot hold "|", a double quote or "*" (a copy to one
// fails); and the lines other than the library's own go to cmd.exe instead
// of /bin/sh.
#if defined(_WIN32)
const std::string kHostileUnixName = "a b;c & d e $(touch pwned) `touch pwned2` 'q' {dq} [x].txt";
const std::vector<std::string> kUnholdableUnixNames = {"d | e.txt", "\"dq\".txt", "*.txt"};
std::string UnixEchoTwoInto(const std::string& file) { return "echo one& echo two> \"" + file + "\""; }
const std::string kUnixEchoedTwo = "two\r\n";
#else
const std::string kHostileUnixName = "a b;c & d | e $(touch pwned) `touch pwned2` 'q' \"dq\" *.txt";
const std::vector<std::string> kUnholdableUnixNames = {};
std::string UnixEchoTwoInto(const std::string& file) { return "echo one; echo two > '" + file + "'"; }
const std::string kUnixEchoedTwo = "two\n";
#endif

class FilesTest : public AdminTest {
 protected:
  // A name that a command line would split, chain, substitute or glob if
  // it were not quoted.  A Windows NT command line cannot carry a double
  // quote or "%", so those stay out of its name.
  std::string Hostile() const {
    // No "|" for Windows NT, whose file names cannot hold it.
    return Nt() ? "a b;c & d e $(touch pwned) `touch pwned2` (f) ^g.txt" : kHostileUnixName;
  }
  // Nothing that a name spelled has run anywhere in the emulator's root.
  void ExpectNothingElseRan() {
    for (const auto& e : fs::recursive_directory_iterator(emu_->layout().root))
      EXPECT_EQ(e.path().filename().string().find("pwned"), std::string::npos) << e.path();
  }
};

TEST_P(FilesTest, ShellRunsWhatItIsGiven) {
  int result = -7;
  EXPECT_TRUE(admin_.Shell(Nt() ? "cmd /c echo %systemroot% > \"" + Remote("x.out") + "\""
                                : UnixEchoTwoInto(Local("x.out")),
                           &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(Local("x.out")), Nt() ? "C:\\WINNT \r\n" : kUnixEchoedTwo);

  FirewallAdmin idle;
  result = 42;
  errno = 0;
  EXPECT_FALSE(idle.Shell("true", &result));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(result, 42);
}

TEST_P(FilesTest, HostileNamesAreCopiedMovedRenamedListedAndDeletedAsThemselves) {
  const std::string name = Hostile();
  WriteFile(Local(name), "content");
  WriteFile(Local("bystander.txt"), "keep");
  ASSERT_TRUE(admin_.FExists(Remote(name)));

  ASSERT_TRUE(admin_.FCopy(Remote(name), Remote("copy " + name)));
  EXPECT_EQ(ReadFile(Local("copy " + name)), "content");
  ASSERT_TRUE(admin_.FMove(Remote("copy " + name), Remote("moved " + name)));
  EXPECT_FALSE(Exists(Local("copy " + name)));
  ASSERT_TRUE(admin_.FRename(Remote("moved " + name), Nt() ? "renamed " + name : Remote("renamed " + name)));
  EXPECT_EQ(ReadFile(Local("renamed " + name)), "content");

  std::list<std::string*> names;
  ASSERT_TRUE(admin_.FEnum(Remote("*" + name.substr(name.size() - 4)), names));
  std::vector<std::string> listed;
  for (std::string* s : names) {
    listed.push_back(*s);
    delete s;
  }
  std::vector<std::string> expected = {"bystander.txt", name, "renamed " + name};
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(Exists(Local("ls.out")));

  ASSERT_TRUE(admin_.FDelete(Remote(name)));
  ASSERT_TRUE(admin_.FDelete(Remote("renamed " + name)));
  EXPECT_FALSE(Exists(Local(name)));
  EXPECT_FALSE(Exists(Local("renamed " + name)));
  EXPECT_EQ(ReadFile(Local("bystander.txt")), "keep");
  ExpectNothingElseRan();

  // A copy to a name the emulator's files cannot hold fails; nothing else
  // happens and the connection goes on.
  for (const std::string& bad : Nt() ? std::vector<std::string>() : kUnholdableUnixNames) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(admin_.FCopy(Remote("bystander.txt"), Remote(bad)));
    EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(emu_->layout().state))
    if (e.path().filename() != "version.out" && e.path().filename() != "gwconsock")
      left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bystander.txt"});
}

TEST_P(FilesTest, NamesThatLookLikeOptionsAreFiles) {
  WriteFile(Local("-rf"), "x");
  ASSERT_TRUE(admin_.FCreateDir(Remote("dir")));
  WriteFile(Local("dir/-rf"), "y");
  // A bare relative name starting with "-" reaches the command as a path.
  ASSERT_TRUE(admin_.FDelete(Remote("-rf")));
  EXPECT_FALSE(Exists(Local("-rf")));
  EXPECT_TRUE(Exists(Local("dir/-rf")));
}

TEST_P(FilesTest, WindowsNtRefusesNamesItCannotQuote) {
  if (!Nt()) GTEST_SKIP() << "Windows NT only";
  uint64_t commands = Requests('J');
  for (const char* bad : {"a\"b.txt", "%PATH%.txt", "line\nbreak.txt"}) {
    errno = 0;
    EXPECT_FALSE(admin_.FDelete(Remote(bad))) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(Requests('J'), commands);
}

TEST_P(FilesTest, DirectoriesAreCreatedAndRemoved) {
  const std::string dir = "new dir;x";
  ASSERT_TRUE(admin_.FCreateDir(Remote(dir)));
  EXPECT_TRUE(fs::is_directory(Local(dir)));
  ASSERT_TRUE(admin_.FDeleteDir(Remote(dir), false));
  EXPECT_FALSE(Exists(Local(dir)));

  ASSERT_TRUE(admin_.FCreateDir(Remote(dir)));
  WriteFile(Local(dir + "/inner file"), "x");
  admin_.FDeleteDir(Remote(dir), false);  // not empty: stays
  EXPECT_TRUE(Exists(Local(dir + "/inner file")));
  ASSERT_TRUE(admin_.FDeleteDir(Remote(dir), true));
  EXPECT_FALSE(Exists(Local(dir)));
}

TEST_P(FilesTest, StatAndExists) {
  WriteFile(Local("sized file"), std::string(70000, 'x'));
  struct stat st {};
  ASSERT_TRUE(admin_.FStat(Remote("sized file"), st));
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(time(nullptr)), 5);

  errno = 0;
  EXPECT_FALSE(admin_.FExists(Remote("missing")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(admin_.FStat(Remote("missing"), st));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
}

TEST_P(FilesTest, TouchRenewsTheModificationTimeAndKeepsTheContent) {
  const std::string name = "old file;x.txt";
  WriteFile(Local(name), "line one\nline two\n");
  ASSERT_EQ(qmapi_test::SetFileTime(Local(name), 1000000000), 0);
  ASSERT_TRUE(admin_.FTouch(Remote(name)));
  struct stat st {};
  ASSERT_TRUE(admin_.FStat(Remote(name), st));
  EXPECT_GT(st.st_mtime, 1000000000 + 1000);
  EXPECT_EQ(ReadFile(Local(name)), "line one\nline two\n");
  EXPECT_FALSE(Exists(Local(name + ".tmp")));
  ExpectNothingElseRan();
}

TEST_P(FilesTest, WindowsNtTouchKeepsTheOriginalWhenTheCopyComesOutShort) {
  if (!Nt()) GTEST_SKIP() << "Windows NT only";
  // The system's copy stops at a Ctrl-Z.
  const std::string content = std::string("head\x1a", 5) + "tail";
  WriteFile(Local("bin.dat"), content);
  errno = 0;
  EXPECT_FALSE(admin_.FTouch(Remote("bin.dat")));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ReadFile(Local("bin.dat")), content);
  EXPECT_FALSE(Exists(Local("bin.dat.tmp")));
}

TEST_P(FilesTest, EnumOfNothingAddsNothingAndKeepsTheList) {
  std::list<std::string*> names = {new std::string("kept")};
  ASSERT_TRUE(admin_.FEnum(Remote("*.none"), names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(*names.front(), "kept");
  delete names.front();
  EXPECT_FALSE(Exists(Local("ls.out")));
}

TEST_P(FilesTest, EnumIntoAVectorAppends) {
  for (const char* name : {"one.lst", "two.lst"}) WriteFile(Local(name), "x");
  std::vector<std::string> names = {"kept"};
  ASSERT_TRUE(admin_.FEnum(Remote("*.lst"), names));
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "one.lst", "two.lst"}));
}

// The connection breaks after the listing has begun to arrive: the caller's
// list keeps exactly what it held, and nothing is allocated for it.
TEST_P(FilesTest, EnumBrokenHalfWayAddsNothing) {
  qmsim::Options o = OptionsFor(GetParam());
  // The listing command, the open and its status request, one read.
  o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + 4;
  StartAndConnect(o);
  for (int i = 0; i < 1000; ++i) WriteFile(Local("entry" + std::to_string(i) + ".many"), "");
  std::list<std::string*> names = {new std::string("kept")};
  EXPECT_THROW(admin_.FEnum(Remote("*.many"), names), QVException);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(*names.front(), "kept");
  delete names.front();
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
}

// Text as this system's C library writes it in text mode.
std::string LocalText(const std::string& lf) {
#if defined(_WIN32)
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return crlf;
#else
  return lf;
#endif
}

TEST_P(FilesTest, PushAndPullAreByteIdentical) {
  const std::string dir = qmapi_test::MakeTempDir("copies");
  struct Case {
    size_t size;
    bool text;
  } cases[] = {{0, false}, {0, true}, {10000, false}, {10000, true}, {3 << 20, false}, {3 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.text ? " text" : " binary"));
    std::string data = c.text ? RandomText(c.size, 7) : RandomBytes(c.size, 7);
    WriteFile(dir + "/out", data);
    ASSERT_TRUE(admin_.FPush(dir + "/out", Remote("copy of it"), c.text));
    std::string stored = ReadFile(Local("copy of it"));
    if (c.text && Nt()) {
      // Kept with CR LF on a Windows NT firewall.
      std::string crlf;
      for (char ch : data) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      EXPECT_TRUE(stored == crlf);
    } else {
      EXPECT_TRUE(stored == data);
    }
    ASSERT_TRUE(admin_.FPull(Remote("copy of it"), dir + "/in", c.text));
    // Local text has this system's line ends: CR LF on Windows.
    EXPECT_TRUE(ReadFile(dir + "/in") == (c.text ? LocalText(data) : data));
  }
}

TEST_P(FilesTest, PullOfTenThousandBytesAsksForAtMost4096PerRead) {
  WriteFile(Local("ten"), RandomBytes(10000, 3));
  const std::string local = qmapi_test::MakeTempDir("pull") + "/ten";
  uint64_t reads = Requests('E');
  ASSERT_TRUE(admin_.FPull(Remote("ten"), local, false));
  EXPECT_EQ(Requests('E') - reads, 4u);  // 4096 + 4096 + 1808 + the empty one
  EXPECT_TRUE(ReadFile(local) == ReadFile(Local("ten")));
}

TEST_P(FilesTest, PullReportsAFailedRead) {
  // Opening a directory works; reading it fails.
  ASSERT_TRUE(admin_.FCreateDir(Remote("a dir")));
  const std::string local = qmapi_test::MakeTempDir("pull") + "/x";
  errno = 0;
  EXPECT_FALSE(admin_.FPull(Remote("a dir"), local, false));
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_FALSE(admin_.FPull(Remote("ten"), "/nonexistent-dir/x", false));
  EXPECT_EQ(errno, ENOENT);
}

// Only POSIX opens a directory for reading (and then fails the read).
#if !defined(_WIN32)
TEST_P(FilesTest, PushStopsOnALocalReadErrorPosix) {
  const std::string dir = qmapi_test::MakeTempDir("push");
  errno = 0;
  EXPECT_FALSE(admin_.FPush(dir, Remote("from a dir"), false));
  EXPECT_EQ(errno, EISDIR);
  // The remote file was closed again: another open goes through.
  FirewallFile file(admin_);
  EXPECT_TRUE(file.FOpen(Remote("from a dir"), "r"));
}
#endif

TEST_P(FilesTest, BrokenConnectionInTheMiddleOfAPullRaises) {
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + 20;
  StartAndConnect(o);
  WriteFile(Local("big"), RandomBytes(1 << 20, 5));
  const std::string local = qmapi_test::MakeTempDir("pull") + "/big";
  EXPECT_THROW(admin_.FPull(Remote("big"), local, false), QVException);
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
}

TEST_P(FilesTest, LogEventHandsTheTextToTheLoggerAsOneArgument) {
  const std::string text = Nt() ? "user x; logged in & out | $(touch pwned)"
                                : "user 'x'; logged in & out | $(touch pwned) \"q\"";
  ASSERT_TRUE(admin_.LogEvent("%s #%d", text.c_str(), 7));
  std::string log = ReadFile(emu_->layout().log + "/rlogger.log");
  EXPECT_NE(log.find("-t qmc " + text + " #7"), std::string::npos) << log;
  ExpectNothingElseRan();

  std::string long_text(2000, 'z');
  ASSERT_TRUE(admin_.LogEvent("%s", long_text.c_str()));
  log = ReadFile(emu_->layout().log + "/rlogger.log");
  EXPECT_NE(log.find(std::string(1023, 'z')), std::string::npos);
  EXPECT_EQ(log.find(std::string(1024, 'z')), std::string::npos);
}

ADMIN_TEST_INSTANTIATE(FilesTest);

// A listing of more names than FEnum takes fails as a whole.  It takes a
// directory whose listing has more than 65536 lines: on POSIX a few files
// whose names hold line ends.  Windows names cannot hold them, and 65537
// files take wine about ten minutes to create (each new name is sought
// through the whole directory), so the test is POSIX's alone.
#if !defined(_WIN32)
class EnumLimitTest : public AdminTest {};

TEST_P(EnumLimitTest, MoreThan65536NamesFailPosix) {
  // A name of two letters and 253 line ends is 254 lines of the listing:
  // 260 such files make 66040 lines without 65537 files to create.
  const std::string dir = Local("crowd");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (int i = 0; i < 260; ++i) {
    std::string name(255, '\n');
    name[0] = static_cast<char>('a' + i % 26);
    name[1] = static_cast<char>('a' + i / 26);
    WriteFile(dir + "/" + name, "");
  }
  std::vector<std::string> names = {"kept"};
  errno = 0;
  EXPECT_FALSE(admin_.FEnum(Remote("crowd"), names));
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  for (const auto& entry : std::filesystem::directory_iterator(Local("")))
    EXPECT_NE(entry.path().filename().string().rfind("ls.", 0), 0u) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Unix, EnumLimitTest,
                         ::testing::Values(Variant{qmsim::Personality::Unix, Protection::Password}),
                         VariantName);
#endif

}  // namespace
}  // namespace admin_test
