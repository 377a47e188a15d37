// Atomic whole-file copies, captured command output and the scratch files
// the library leaves on a firewall, end to end in both personalities: a copy
// that fails, is cancelled or loses its connection leaves the destination
// as it was and no temporary file behind; scratch files have names of their
// own and are gone after use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using qmapi_test::ReadFile;
using qmapi_test::RandomBytes;
using qmapi_test::RandomText;
using qmapi_test::WriteFile;
namespace fs = std::filesystem;

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Capture {
  std::string command;
  std::string output;
  int result;
};

// kPermissionBits: whether files here carry POSIX permission bits (Windows
// has access lists).
// A Unix firewall's commands, other than the library's own lines, and what
// they print: the emulator runs them through /bin/sh, or on Windows through
// cmd.exe, which takes a good part of a second to start under wine, so the
// time limit leaves it room there.  A command past the limit is killed and
// reported as a shell reports SIGKILL; ping waits a second between echoes
// on loopback.
#if defined(_WIN32)
constexpr bool kPermissionBits = false;
const std::vector<Capture> kUnixCaptures = {{"echo out&& echo err>&2&& exit 3", "out\r\nerr\r\n", 3},
                                            {"echo a| find \"a\"", "a\r\n", 0},
                                            {"<nul set /p =no line end", "no line end", 0}};
const Capture kUnixOverrun = {"echo begun& ping -n 30 127.0.0.1 > NUL", "begun\r\n", 128 + 9};
const char* const kUnixNothing = "rem";
constexpr int kCommandLimitMs = 3000;
#else
constexpr bool kPermissionBits = true;
const std::vector<Capture> kUnixCaptures = {{"echo out; echo err >&2; exit 3", "out\nerr\n", 3},
                                            {"echo a | tr a b # a comment", "b\n", 0},
                                            {"printf 'no line end'", "no line end", 0}};
const Capture kUnixOverrun = {"echo begun; sleep 30", "begun\n", 128 + 9};
const char* const kUnixNothing = "true";
constexpr int kCommandLimitMs = 300;
#endif

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TransferTest : public AdminTest {
 protected:
  // A Unix firewall's commands see its root as "/", where this machine
  // allows it, as the files the library names do.
  static qmsim::Options Options() {
    qmsim::Options o = OptionsFor(GetParam());
    o.command_view = qmsim::CommandView::RootAsSlash;
    return o;
  }
  void SetUp() override { StartAndConnect(Options()); }
  // The state directory holds what the emulator keeps there and nothing
  // the library left behind.
  void ExpectNoScratchFiles() {
    std::set<std::string> expected = {"version.out"};
    if (!Nt()) expected.insert("gwconsock");
    for (const std::string& extra : keep_) expected.insert(extra);
    EXPECT_EQ(Names(emu_->layout().state), expected);
  }
  // Starts again with the connection cut after `more` requests beyond the
  // ones that connecting takes.
  void RestartDroppingAfter(int more) {
    qmsim::Options o = Options();
    o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + more;
    StartAndConnect(o);
  }
  std::set<std::string> keep_;
};

TEST_P(TransferTest, PushAtomicReplacesTheFileWhole) {
  const std::string dir = qmapi_test::MakeTempDir("push");
  struct Case {
    size_t size;
    bool text;
  } cases[] = {{0, false}, {0, true}, {10000, false}, {70000, true}};
  keep_ = {"target"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.text ? " text" : " binary"));
    const std::string data = c.text ? RandomText(c.size, 11, 90) : RandomBytes(c.size, 11);
    WriteFile(dir + "/src", data);
    WriteFile(Local("target"), "the old content");
    ::chmod(Local("target").c_str(), 0640);
    unsigned long long last_done = 0, last_total = 0;
    int calls = 0;
    auto progress = [&](unsigned long long done, unsigned long long total) {
      EXPECT_GE(done, last_done);
      last_done = done;
      last_total = total;
      ++calls;
      return true;
    };
    std::string leftover = "stale";
    ASSERT_TRUE(admin_.FPushAtomic(dir + "/src", Remote("target"), c.text, progress, &leftover))
        << errno;
    EXPECT_EQ(leftover, "");
    EXPECT_TRUE(ReadFile(Local("target")) == (c.text && Nt() ? Crlf(data) : data));
    EXPECT_EQ(calls, static_cast<int>((c.size + 4095) / 4096));
    if (c.size > 0) {
      EXPECT_EQ(last_done, c.size);
      EXPECT_EQ(last_total, c.size);
    }
    // A Windows NT firewall has no permission bits to carry over.
    if (!Nt() && kPermissionBits) {
      EXPECT_EQ(Mode(Local("target")), 0640u);
    }
    ExpectNoScratchFiles();
  }
  // A new file, without progress callback or leftover.
  WriteFile(dir + "/src", "fresh");
  ASSERT_TRUE(admin_.FPushAtomic(dir + "/src", Remote("new one"), false));
  EXPECT_EQ(ReadFile(Local("new one")), "fresh");
}

TEST_P(TransferTest, PushAtomicFailuresKeepTheOldFile) {
  const std::string dir = qmapi_test::MakeTempDir("push");
  WriteFile(dir + "/src", RandomBytes(20000, 3));
  WriteFile(Local("target"), "old");
  ASSERT_TRUE(admin_.FCreateDir(Remote("a dir")));
  keep_ = {"target", "a dir"};

  struct Case {
    const char* what;
    std::string local, remote;
    QMAPI::Progress progress;
    int err;
  } cases[] = {
      {"cancelled", dir + "/src", Remote("target"),
       [](unsigned long long done, unsigned long long) { return done < 8192; }, ECANCELED},
      {"local file missing", dir + "/none", Remote("target"), {}, ENOENT},
      {"local file a directory", dir, Remote("target"), {}, EISDIR},
      {"destination a directory", dir + "/src", Remote("a dir"), {}, EISDIR},
      {"destination directory missing", dir + "/src", Remote("no dir/target"), {}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string leftover = "stale";
    errno = 0;
    EXPECT_FALSE(admin_.FPushAtomic(c.local, c.remote, false, c.progress, &leftover));
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(leftover, "");
    EXPECT_EQ(ReadFile(Local("target")), "old");
    EXPECT_TRUE(fs::is_empty(Local("a dir")));
    ExpectNoScratchFiles();
    EXPECT_EQ(admin_.GetState(), 3);
  }
}

TEST_P(TransferTest, PushAtomicCutOffLeavesTheOldFileAndNamesTheTemporaryOne) {
  // Connecting, the status of the destination, the open and its status,
  // then a few blocks: the cut falls among the writes.
  RestartDroppingAfter(6);
  const std::string dir = qmapi_test::MakeTempDir("push");
  WriteFile(dir + "/src", RandomBytes(100000, 4));
  WriteFile(Local("target"), "old");
  std::string leftover;
  errno = 0;
  EXPECT_FALSE(admin_.FPushAtomic(dir + "/src", Remote("target"), false, {}, &leftover));
  // The peer's close shows as a reset or as a broken pipe.
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
  EXPECT_EQ(admin_.GetState(), 5);
  EXPECT_EQ(ReadFile(Local("target")), "old");
  // The temporary file could not be removed on the broken connection: it
  // is named, it sits beside the destination, and it goes on a new one.
  ASSERT_NE(leftover, "");
  EXPECT_EQ(leftover.rfind(info_.m_ConfigDir + "/", 0), 0u) << leftover;
  const std::string on_disk = emu_->layout().state + leftover.substr(info_.m_ConfigDir.size());
  EXPECT_TRUE(fs::exists(on_disk));
  admin_.Disconnect();
  FirewallAdmin again;
  ASSERT_TRUE(again.Connect("127.0.0.1", emu_->password(), emu_->port()));
  EXPECT_TRUE(again.FDelete(leftover));
  EXPECT_FALSE(fs::exists(on_disk));
  again.Disconnect();
}

TEST_P(TransferTest, PullAtomicReplacesTheLocalFileWhole) {
  const std::string dir = qmapi_test::MakeTempDir("pull");
  struct Case {
    size_t size;
    bool text;
  } cases[] = {{0, false}, {0, true}, {10000, false}, {70000, true}};
  keep_ = {"source"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.text ? " text" : " binary"));
    const std::string data = c.text ? RandomText(c.size, 5, 90) : RandomBytes(c.size, 5);
    WriteFile(Local("source"), c.text && Nt() ? Crlf(data) : data);
    const uint64_t stored = fs::file_size(Local("source"));
    WriteFile(dir + "/dest", "the old content");
    ::chmod((dir + "/dest").c_str(), 0604);
    unsigned long long last_done = 0, last_total = 0;
    auto progress = [&](unsigned long long done, unsigned long long total) {
      last_done = done;
      last_total = total;
      return true;
    };
    ASSERT_TRUE(admin_.FPullAtomic(Remote("source"), dir + "/dest", c.text, progress)) << errno;
    EXPECT_TRUE(ReadFile(dir + "/dest") == data);
    if (kPermissionBits) {
      EXPECT_EQ(Mode(dir + "/dest"), 0604u);
    }
    if (c.size > 0) {
      EXPECT_EQ(last_done, stored);
      EXPECT_EQ(last_total, stored);
    }
    EXPECT_EQ(Names(dir), std::set<std::string>{"dest"});
  }
  ASSERT_TRUE(admin_.FPullAtomic(Remote("source"), dir + "/new", false));
  EXPECT_TRUE(fs::exists(dir + "/new"));
  ExpectNoScratchFiles();
}

TEST_P(TransferTest, PullAtomicFailuresLeaveNothingAndKeepTheOldFile) {
  const std::string dir = qmapi_test::MakeTempDir("pull");
  WriteFile(Local("source"), RandomBytes(30000, 8));
  ASSERT_TRUE(admin_.FCreateDir(Remote("a dir")));
  fs::create_directory(dir + "/sub");
  struct Case {
    const char* what;
    std::string remote, local;
    QMAPI::Progress progress;
    int err;
  } cases[] = {
      {"cancelled", Remote("source"), dir + "/dest",
       [](unsigned long long done, unsigned long long) { return done < 4096; }, ECANCELED},
      {"remote file missing", Remote("none"), dir + "/dest", {}, ENOENT},
      {"remote file a directory", Remote("a dir"), dir + "/dest", {}, EISDIR},
      {"local directory missing", Remote("source"), dir + "/none/dest", {}, ENOENT},
      {"local destination a directory", Remote("source"), dir + "/sub", {}, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir + "/dest", "old");
    errno = 0;
    EXPECT_FALSE(admin_.FPullAtomic(c.remote, c.local, false, c.progress));
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(ReadFile(dir + "/dest"), "old");
    EXPECT_EQ(Names(dir), (std::set<std::string>{"dest", "sub"}));
  }

  RestartDroppingAfter(5);
  WriteFile(Local("source"), RandomBytes(100000, 8));
  errno = 0;
  EXPECT_FALSE(admin_.FPullAtomic(Remote("source"), dir + "/dest", false));
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
  EXPECT_EQ(admin_.GetState(), 5);
  EXPECT_EQ(ReadFile(dir + "/dest"), "old");
  EXPECT_EQ(Names(dir), (std::set<std::string>{"dest", "sub"}));
}

TEST_P(TransferTest, ShellOutputCapturesBothStreamsAndTheStatus) {
  std::vector<Capture> cases = kUnixCaptures;
  if (Nt()) {
    cases = {{"version.exe", "Quellan Firewall V5.1.2: QF200-NT qmsim.example.com\n", 0},
             {"nonesuch.exe /x",
              "'nonesuch.exe' is not recognized as an internal or external command,\n"
              "operable program or batch file.\n",
              9009},
             {"cmd /c type \"" + Remote("none") + "\"", "The system cannot find the file specified.\n", 1}};
  }
  for (const Capture& c : cases) {
    SCOPED_TRACE(c.command);
    int result = -7;
    std::string output = "stale";
    ASSERT_TRUE(admin_.ShellOutput(c.command, &result, output)) << errno;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(result, c.result);
    ExpectNoScratchFiles();
    // Nothing escaped the capture into a file of its own.
    EXPECT_FALSE(fs::exists(emu_->layout().root + "/&1"));
  }
  FirewallAdmin idle;
  std::string output;
  errno = 0;
  EXPECT_FALSE(idle.ShellOutput("true", nullptr, output));
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(TransferTest, ACommandPastItsTimeLimitFailsOnALiveConnection) {
  if (Nt()) GTEST_SKIP() << "the Windows NT interpreter's commands end at once";
  qmsim::Options o = Options();
  o.command_timeout_ms = kCommandLimitMs;
  StartAndConnect(o);
  int result = -7;
  std::string output;
  ASSERT_TRUE(admin_.ShellOutput(kUnixOverrun.command, &result, output)) << errno;
  EXPECT_EQ(result, kUnixOverrun.result);
  EXPECT_EQ(output, kUnixOverrun.output);
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  EXPECT_TRUE(admin_.Shell(kUnixNothing, &result));
  EXPECT_EQ(result, 0);
  ExpectNoScratchFiles();
}

TEST_P(TransferTest, ListingsAndTheDescriptionLeaveOnlyVersionOut) {
  std::list<std::string*> names;
  ASSERT_TRUE(admin_.FEnum(Remote("*.out"), names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(*names.front(), "version.out");
  delete names.front();
  ExpectNoScratchFiles();
  EXPECT_NE(ReadFile(Local("version.out")).find("V5.1.2:"), std::string::npos);
}

TEST_P(TransferTest, TouchCreatesAMissingFile) {
  ASSERT_TRUE(admin_.FTouch(Remote("brand new")));
  EXPECT_EQ(ReadFile(Local("brand new")), "");
  keep_ = {"brand new"};
  ExpectNoScratchFiles();
}

TEST_P(TransferTest, ClientsConnectingAtOnceReadTheirOwnDescription) {
  for (int round = 0; round < 8; ++round) {
    std::atomic<int> described{0};
    auto client = [&] {
      FirewallAdmin admin;
      FirewallSystemInfo info;
      if (admin.Connect("127.0.0.1", emu_->password(), emu_->port()) &&
          admin.GetFirewallInfo(info) && info.m_MajorVersion == 5 && info.m_MinorVersion == 1 &&
          info.m_PatchVersion == 2)
        ++described;
      admin.Disconnect();
    };
    std::thread a(client), b(client);
    a.join();
    b.join();
    EXPECT_EQ(described.load(), 2) << "round " << round;
  }
  ExpectNoScratchFiles();
}

ADMIN_TEST_INSTANTIATE(TransferTest);

}  // namespace
}  // namespace admin_test
