// Every request of the catalogue against the emulator, end to end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "common/emulator.h"
#include "common/testenv.h"
#include "protocol/channel.h"
#include "protocol/remote.h"

namespace {

// A file's mode as this system's stat reports it after chmod 0640: the
// Windows C runtime knows only "read-only or not", for all three classes.
#if defined(_WIN32)
constexpr unsigned kMode0640 = S_IFREG | 0666;
#else
// Under POSIX, stat reports exactly the regular-file bit plus the 0640 permissions set by chmod.
constexpr unsigned kMode0640 = S_IFREG | 0640;
#endif

using qmapi_test::Emulator;
using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

// Every request runs in each protection mode: password mode (0), and
// negotiated mode with DES ('D') and with RC2/40 ('R').
qmsim::Options InMode(char mode) {
  // A negotiate value of 0 selects password mode. 'D' and 'R' select the negotiated modes.
  qmsim::Options o;
  o.negotiate = mode;
  return o;
}

// The fixture is parameterised by protection mode. emu_ is built from GetParam() when the fixture
// is constructed, before SetUp connects.
class Requests : public ::testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    fd_ = emu_.Connect();
    ASSERT_GE(fd_, 0) << "errno " << errno;
  }
  // Disconnects only when SetUp managed to connect, and expects the disconnect to succeed.
  void TearDown() override {
    if (fd_ >= 0) {
      EXPECT_EQ(rem_disc(fd_), 0);
    }
  }
  std::string State(const std::string& name) const { return emu_.layout().state + "/" + name; }

  Emulator emu_{InMode(GetParam())};
  int fd_ = -1;
};

// Byte i of the payload is i * 7 truncated to a char. The two writes of 4096 and 5904 bytes add up
// to the file's 10000 bytes.
TEST_P(Requests, FileWriteSeekReadClose) {
  const std::string path = State("data.bin");
  ASSERT_EQ(rem_open(fd_, path.c_str(), REM_O_WRONLY | REM_O_CREAT | REM_O_TRUNC | REM_O_BINARY, 0600), 0);
  std::string payload(10000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  EXPECT_EQ(rem_write(fd_, payload.data(), 4096), 4096);
  EXPECT_EQ(rem_write(fd_, payload.data() + 4096, 5904), 5904);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(ReadFile(path), payload);

  ASSERT_EQ(rem_open(fd_, path.c_str(), REM_O_RDONLY | REM_O_BINARY, 0600), 0);
  EXPECT_EQ(rem_lseek(fd_, 0, SEEK_END), 10000);
  EXPECT_EQ(rem_lseek(fd_, 5000, SEEK_SET), 5000);
  char area[4096];
  ASSERT_EQ(rem_read(fd_, area, sizeof area), 4096);
  EXPECT_EQ(std::string(area, 4096), payload.substr(5000, 4096));
  // After seeking to 5000 and reading 4096 bytes, 10000 - 5000 - 4096 = 904 bytes remain. The next
  // read at end of file returns 0.
  ASSERT_EQ(rem_read(fd_, area, sizeof area), 904);
  EXPECT_EQ(rem_read(fd_, area, sizeof area), 0);
  EXPECT_EQ(rem_close(fd_), 0);
}

// A write request longer than one frame (or record) goes out in several
// and arrives whole.
TEST_P(Requests, WriteLongerThanAFrame) {
  const std::string path = State("long.bin");
  ASSERT_EQ(rem_open(fd_, path.c_str(), REM_O_WRONLY | REM_O_CREAT | REM_O_BINARY, 0600), 0);
  std::string payload(20000, 'w');
  // One byte differs from the rest, so a chunk that is misplaced or repeated changes the
  // comparison.
  payload[16350] = 'X';
  EXPECT_EQ(rem_write(fd_, payload.data(), static_cast<int>(payload.size())), 20000);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(ReadFile(path), payload);
}

TEST_P(Requests, OpenFlagsActOnTheFile) {
  const std::string path = State("flags.txt");
  WriteFile(path, "abc\n");
  // Append open: write only, create, append.
  ASSERT_EQ(rem_open(fd_, path.c_str(), REM_O_WRONLY | REM_O_CREAT | REM_O_APPEND, 0600), 0);
  EXPECT_EQ(rem_write(fd_, "def\n", 4), 4);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(ReadFile(path), "abc\ndef\n");
  // Write open with truncation.
  ASSERT_EQ(rem_open(fd_, path.c_str(), REM_O_WRONLY | REM_O_CREAT | REM_O_TRUNC, 0600), 0);
  EXPECT_EQ(rem_write(fd_, "x", 1), 1);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(ReadFile(path), "x");
  // Read-write without creation of a missing file.
  errno = 0;
  // RDWR without CREAT on a missing file must fail with ENOENT, not create the file.
  EXPECT_EQ(rem_open(fd_, State("missing").c_str(), REM_O_RDWR | REM_O_BINARY, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_P(Requests, StatFillsSizeTimeAndModeOnly) {
  const std::string path = State("stat.txt");
  WriteFile(path, std::string(70000, 'a'));
  chmod(path.c_str(), 0640);
  ASSERT_EQ(qmapi_test::SetFileTime(path, 946684800), 0);  // 2000-01-01 00:00:00 UTC

  struct stat st;
  // Every byte is set to 0x5a first, so a field that rem_stat left untouched would not read as the
  // 0 expected below.
  std::memset(&st, 0x5a, sizeof st);
  ASSERT_EQ(rem_stat(fd_, path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(st.st_mtime, 946684800);
  EXPECT_EQ(st.st_mode, kMode0640);
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_EQ(st.st_ctime, 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 0u);

  errno = 0;
  EXPECT_EQ(rem_stat(fd_, State("nothing-here").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The commands of a Unix firewall's shell.
#if !defined(_WIN32)
TEST_P(Requests, SystemRunsInTheRootAndReportsTheStatusPosix) {
  EXPECT_EQ(rem_system(fd_, ("echo hello > " + State("echo.out")).c_str()), 0);
  EXPECT_EQ(ReadFile(State("echo.out")), "hello\n");
  // The shell's exit status comes back as the result: "exit 3" gives 3.
  EXPECT_EQ(rem_system(fd_, "exit 3"), 3);
  // The relative output file lands in the emulator's root, and its contents name that root.
  // Together these show that commands run with the root as their working directory.
  EXPECT_EQ(rem_system(fd_, "pwd > pwd.out"), 0);
  EXPECT_EQ(ReadFile(emu_.layout().root + "/pwd.out"), emu_.layout().root + "\n");
}
#endif

TEST_P(Requests, InformationAndProbes) {
  EXPECT_EQ(rem_ping(fd_), 0);
  // Exactly one 'K' request reaches the server for one ping.
  EXPECT_EQ(emu_.server().RequestCount('K'), 1u);

  char desc[REM_SYSDESC_SIZE + 1];
  int n = rem_sysdesc(fd_, desc);
  ASSERT_GT(n, 0);
  // The result is the description's length, with a terminator written at that index. The
  // description is the install, state, log and etc paths, separated by single spaces.
  EXPECT_EQ(desc[n], '\0');
  const qmsim::Layout& l = emu_.layout();
  EXPECT_EQ(std::string(desc), l.install + " " + l.state + " " + l.log + " " + l.etc);

  char name[REM_HOSTNAME_SIZE] = {};
  EXPECT_EQ(rem_hostname(fd_, name), static_cast<int>(std::strlen("qmsim.example.com")));
  EXPECT_STREQ(name, "qmsim.example.com");
  char addr[REM_HOSTADDR_SIZE + 1] = {};
  EXPECT_EQ(rem_hostaddr(fd_, addr), 9);
  EXPECT_STREQ(addr, "127.0.0.1");

  EXPECT_EQ(rem_gwstart(fd_), 0);
  EXPECT_TRUE(emu_.server().GatewayStarted());
}

// The library's view of the emulated host: the description names the
// directories, the state directory marks a Unix system, and the version
// command writes its line where the library then reads it.
TEST_P(Requests, DescriptionPathsWorkForFilesAndCommands) {
  char desc[REM_SYSDESC_SIZE + 1];
  ASSERT_GT(rem_sysdesc(fd_, desc), 0);
  std::string text = desc;
  // The first two space-separated fields of the description are the install and state directories.
  std::string install = text.substr(0, text.find(' '));
  std::string rest = text.substr(text.find(' ') + 1);
  std::string state = rest.substr(0, rest.find(' '));

  struct stat st;
  EXPECT_EQ(rem_stat(fd_, (state + "/gwconsock").c_str(), &st), 0);
  ASSERT_EQ(rem_system(fd_, (install + "/bin/version > " + state + "/version.out").c_str()), 0);
  ASSERT_EQ(rem_open(fd_, (state + "/version.out").c_str(), REM_O_RDONLY, 0600), 0);
  char line[256] = {};
  ASSERT_GT(rem_read(fd_, line, sizeof line - 1), 0);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(std::string(line), "Quellan Firewall V5.1.2: QF200-A qmsim.example.com\n");
}

TEST_P(Requests, PathsOutsideTheRootArePermissionDenied) {
  struct stat st;
  // Tries an absolute path outside the root, a path that climbs out with "..", and a relative path
  // that climbs out. Both stat and open must refuse each one with EACCES.
  for (const std::string& path : {std::string("/etc/passwd"), emu_.layout().root + "/../x",
                                  std::string("../../../etc/passwd")}) {
    errno = 0;
    EXPECT_EQ(rem_stat(fd_, path.c_str(), &st), -1) << path;
    EXPECT_EQ(errno, EACCES) << path;
    errno = 0;
    EXPECT_EQ(rem_open(fd_, path.c_str(), REM_O_RDONLY, 0600), -1) << path;
    EXPECT_EQ(errno, EACCES) << path;
  }
}

// A link that points out of the root is followed and refused.
#if !defined(_WIN32)
TEST_P(Requests, LinksOutOfTheRootArePermissionDeniedPosix) {
  const std::string link = State("escape");
  // The link lives inside the state directory but points at /etc. Stat through it must still fail
  // with EACCES.
  ASSERT_EQ(symlink("/etc", link.c_str()), 0);
  struct stat st;
  errno = 0;
  EXPECT_EQ(rem_stat(fd_, (link + "/passwd").c_str(), &st), -1);
  EXPECT_EQ(errno, EACCES);
}
#endif

TEST_P(Requests, ReadsWithoutAnOpenFileGetTheServersError) {
  char area[16];
  errno = 0;
  // With no file open, read and close each reach the server and return its EBADF.
  EXPECT_EQ(rem_read(fd_, area, sizeof area), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(rem_close(fd_), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_P(Requests, ZeroAndNegativeCountsSendNothing) {
  char area[4];
  // A count of 0 returns 0, and a negative count fails with EINVAL. In both cases no 'E' or 'F'
  // request reaches the server, as the counts below confirm.
  EXPECT_EQ(rem_read(fd_, area, 0), 0);
  EXPECT_EQ(rem_write(fd_, area, 0), 0);
  errno = 0;
  EXPECT_EQ(rem_read(fd_, area, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(rem_write(fd_, area, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(emu_.server().RequestCount('E'), 0u);
  EXPECT_EQ(emu_.server().RequestCount('F'), 0u);
  // The connection is still in step.
  EXPECT_EQ(rem_ping(fd_), 0);
}

// Names the instances after their parameter: 0 is "Password", 'D' is "DES" and any other value is
// "RC2".
INSTANTIATE_TEST_SUITE_P(, Requests, ::testing::Values(0, 'D', 'R'), [](const auto& info) {
  return std::string(info.param == 0 ? "Password" : info.param == 'D' ? "DES" : "RC2");
});

TEST(Connections, ManyAtOnceAreIndependent) {
  Emulator emu;
  int fds[4];
  for (int& fd : fds) ASSERT_GE(fd = emu.Connect(), 0);
  for (int fd : fds) EXPECT_EQ(rem_ping(fd), 0);
  // Disconnecting the second connection leaves the first and third able to ping.
  EXPECT_EQ(rem_disc(fds[1]), 0);
  EXPECT_EQ(rem_ping(fds[0]), 0);
  EXPECT_EQ(rem_ping(fds[2]), 0);
  for (int fd : {fds[0], fds[2], fds[3]}) EXPECT_EQ(rem_disc(fd), 0);
  // After rem_disc, find_conn returns nullptr for that descriptor.
  EXPECT_EQ(find_conn(fds[0]), nullptr);
}

TEST(Connections, DottedAndNamedHostsReachTheServer) {
  Emulator emu;
  // Octal "0177.0.0.01" and hex "0x7f.0.0.0x1" both denote 127.0.0.1. A trailing space is accepted
  // too.
  for (const char* host : {"127.0.0.1", "0177.0.0.01", "0x7f.0.0.0x1", "127.0.0.1 ", "localhost"}) {
    int fd = rem_connect(host, emu.port(), emu.password().c_str());
    ASSERT_GE(fd, 0) << host << " errno " << errno;
    EXPECT_EQ(rem_ping(fd), 0);
    EXPECT_EQ(rem_disc(fd), 0);
  }
}

TEST(Connections, LongPasswordsUseTheirFirst64Characters) {
  std::string password(70, 'p');
  // The server's password differs only at index 66. The client's password shares the first 64
  // characters and differs after them, yet still connects.
  password[66] = 'X';
  qmsim::Options options;
  options.password = password;
  Emulator emu(options);
  std::string other = password.substr(0, 64) + "different";
  int fd = rem_connect("127.0.0.1", emu.port(), other.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

}  // namespace
