// The emulator started in-process on Windows, where its files, sockets,
// log and commands differ from the POSIX ones: bytes stored as sent (no
// line-end or Ctrl-Z translation), UTF-8 names, the layout written with "/"
// after a drive letter, the root's confinement, a log rotated while a client
// holds it open, commands through cmd.exe within their time, and the Unix
// command lines of the library performed without a POSIX shell.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qmapi/qmadmin.h"

#include "common/emulator.h"
#include "common/testenv.h"
#include "host.h"
#include "logwriter.h"
#include "protocol/remote.h"

namespace {

using qmapi_test::Emulator;

qmsim::Options InMode(char negotiate) {
  qmsim::Options o;
  o.negotiate = negotiate;
  return o;
}

std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class EmulatorWindows : public ::testing::TestWithParam<char> {
 protected:
  // The client follows the protection the server asks for.
  void SetUp() override {
    fd_ = emu_.Connect();
    ASSERT_GE(fd_, 0) << "errno " << errno;
    EXPECT_EQ(rem_protection_of(fd_), GetParam() == 0 ? rem_protection::password : rem_protection::des);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      EXPECT_EQ(rem_disc(fd_), 0);
    }
  }

  Emulator emu_{InMode(GetParam())};
  int fd_ = -1;
};

TEST_P(EmulatorWindows, StoresBytesAsSentUnderUtf8Names) {
  const std::string name = "fw/state/gr\xc3\xbc\xc3\x9f" "e.bin";  // "grüße.bin"
  std::string payload = "line\r\nbare\nend\x1a after ctrl-z\r";
  payload += std::string(40000, '\0');
  payload += "tail\n";
  ASSERT_EQ(rem_open(fd_, name.c_str(), REM_O_WRONLY | REM_O_CREAT | REM_O_TRUNC | REM_O_BINARY, 0644), 0);
  ASSERT_EQ(rem_write(fd_, payload.data(), static_cast<int>(payload.size())),
            static_cast<int>(payload.size()));
  ASSERT_EQ(rem_close(fd_), 0);
  EXPECT_TRUE(std::filesystem::exists(Utf8Path(emu_.layout().state) / Utf8Path("gr\xc3\xbc\xc3\x9f" "e.bin")));

  struct stat st;
  ASSERT_EQ(rem_stat(fd_, name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(payload.size()));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(rem_open(fd_, name.c_str(), REM_O_RDONLY | REM_O_BINARY, 0), 0);
  std::string back;
  char area[REM_READ_MAX];
  for (int n; (n = rem_read(fd_, area, sizeof area)) > 0;) back.append(area, static_cast<size_t>(n));
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_EQ(back, payload);
}

TEST_P(EmulatorWindows, DescribesItsLayoutAndKeepsRequestsInsideTheRoot) {
  char desc[REM_SYSDESC_SIZE + 1] = {};
  ASSERT_GE(rem_sysdesc(fd_, desc), 0);
  // Four paths, each a drive letter and "/" between the parts.
  const std::string text = desc;
  EXPECT_EQ(text.find('\\'), std::string::npos) << text;
  EXPECT_EQ(text.substr(1, 2), ":/") << text;
  EXPECT_EQ(text.rfind(emu_.layout().etc), text.size() - emu_.layout().etc.size()) << text;

  struct stat st;
  // Outside the root, a device that every directory seems to hold, or a
  // name that is not UTF-8, which no Windows name can stand for.
  for (const char* outside : {"../outside", "fw/../../outside", "C:/Windows/win.ini",
                              "\\\\server\\share\\x", "fw/state/CON", "fw/nul.txt", "COM1",
                              "fw/state/aux .log", "fw/state/bad\xff\xfe.bin"}) {
    errno = 0;
    EXPECT_EQ(rem_stat(fd_, outside, &st), -1) << outside;
    EXPECT_EQ(errno, EACCES) << outside;
  }
  // A directory is no file to open.
  EXPECT_EQ(rem_open(fd_, "fw/state", REM_O_RDONLY | REM_O_BINARY, 0), -1);
  EXPECT_EQ(rem_ping(fd_), 0);
}

TEST(EmulatorNtWindows, DescribesItsDirectoriesWithOneDriveLetter) {
  qmsim::Options o;
  o.personality = qmsim::Personality::WindowsNT;
  Emulator emu(o);
  int fd = emu.Connect();
  ASSERT_GE(fd, 0) << "errno " << errno;
  char desc[REM_SYSDESC_SIZE + 1] = {};
  ASSERT_GE(rem_sysdesc(fd, desc), 0);
  const std::string text = desc;
  EXPECT_EQ(text.find("C:C:"), std::string::npos) << text;
  EXPECT_NE(text.find(" " + emu.layout().state + " "), std::string::npos) << text;
  EXPECT_EQ(rem_disc(fd), 0);
}

// Clients follow the log while it is rotated: on Windows a file open in
// another handle can only be renamed when every handle shares deletion.
TEST_P(EmulatorWindows, RotatesTheLogWhileAClientReadsIt) {
  ASSERT_NE(emu_.server().log_writer().Append(3), 0u);
  const std::string log = emu_.layout().log + "/logfile";
  ASSERT_EQ(rem_open(fd_, log.c_str(), REM_O_RDONLY | REM_O_BINARY, 0), 0);
  char area[256];
  ASSERT_GT(rem_read(fd_, area, sizeof area), 0);
  EXPECT_EQ(emu_.server().log_writer().Rotate(), 0);
  EXPECT_GE(rem_read(fd_, area, sizeof area), 0);
  EXPECT_EQ(rem_close(fd_), 0);
  EXPECT_TRUE(std::filesystem::exists(Utf8Path(log + ".1")));
  EXPECT_TRUE(std::filesystem::exists(Utf8Path(log)));
}

TEST_P(EmulatorWindows, RunsCommandsThroughTheInterpreterInTheRoot) {
  // The interpreter's exit status; its working directory is the root.
  EXPECT_EQ(rem_system(fd_, "exit 3"), 3);
  ASSERT_EQ(rem_system(fd_, "cd> fw\\state\\cwd.txt & echo %CD%>> fw\\state\\cwd.txt"), 0);
  std::string cwd = qmapi_test::ReadFile(emu_.layout().state + "/cwd.txt");
  std::string root = emu_.layout().root;
  for (char& c : root)
    if (c == '/') c = '\\';
  EXPECT_EQ(cwd, root + "\r\n" + root + "\r\n");
  // A power command in the system's spelling is recorded, never run: this
  // model may not be halted, so the request is refused and the connection
  // goes on.
  const std::string power = "C:\\Windows\\System32\\SHUTDOWN.EXE /s /t 0";
  errno = 0;
  EXPECT_EQ(rem_system(fd_, power.c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(emu_.server().SimulatedCommands(), std::vector<std::string>{power});
  EXPECT_EQ(rem_ping(fd_), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, EmulatorWindows, ::testing::Values('\0', 'D'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string(info.param == 0 ? "Password" : "Negotiated");
                         });

}  // namespace

namespace {

// cmd.exe reads a backslash as a path's separator and drops carets, and
// runs programs by several extensions: every such spelling of a power
// command is caught before any interpreter sees it.
TEST(EmulatorCommandsWindows, PowerCommandsInTheInterpretersSpellings) {
  struct Case {
    const char* line;
    bool power;
  } cases[] = {
      {"C:\\Windows\\System32\\SHUTDOWN.EXE /s /t 0", true},
      {"\"c:\\windows\\system32\\shutdown\" -r", true},
      {"shut^down /p", true},
      {"Shutdown.Com /s", true},
      {"shutdown. /s", true},
      {"echo x& powershell -c Restart-Computer", true},
      {"cmd /d /c halt.bat", true},
      {"dir C:\\Windows", false},
      {"echo shutdowns", false},
      {"type notes\\shutdown.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qmsim::Host::IsPowerCommand(c.line), c.power) << c.line;
}

// Stopping the server ends the connections that clients keep open, their
// threads waiting in a receive, and the command that runs on one.
TEST(EmulatorCommandsWindows, StopEndsOpenConnectionsAndRunningCommands) {
  Emulator emu;
  int idle = emu.Connect();
  int busy = emu.Connect();
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  std::thread command([busy] { rem_system(busy, "for /l %i in (0,0,1) do @rem"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  emu.server().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  command.join();
  EXPECT_EQ(rem_ping(idle), -1);
  rem_disc(idle);
  rem_disc(busy);
}

// A command that outlives its time is ended with everything it started,
// and answered as one killed by SIGKILL; the connection goes on.
TEST(EmulatorCommandsWindows, EndAtTheirTimeBound) {
  qmsim::Options o;
  o.command_timeout_ms = 1000;
  Emulator emu(o);
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rem_system(fd, "start /b cmd /c \"for /l %i in (0,0,1) do @rem\" & for /l %i in (0,0,1) do @rem"),
            128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(rem_ping(fd), 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

// The library's own Unix command lines (quoted for /bin/sh) work without a
// POSIX shell: the version at connect, listings, renames, deletions, the
// logger, and a command whose output it captures.
TEST(EmulatorCommandsWindows, ServeTheLibrarysUnixCommandLines) {
  Emulator emu;
  FirewallAdmin admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", emu.password(), emu.port())) << errno;
  FirewallSystemInfo info;
  ASSERT_TRUE(admin.GetFirewallInfo(info));
  EXPECT_EQ(info.m_MajorVersion, 5);
  EXPECT_EQ(info.m_MinorVersion, 1);

  const std::string state = emu.layout().state;
  qmapi_test::WriteFile(state + "/a one.log", "1");
  qmapi_test::WriteFile(state + "/b.log", "2");
  qmapi_test::WriteFile(state + "/c.txt", "3");
  std::vector<std::string> names;
  ASSERT_TRUE(admin.FEnum(state + "/*.log", names)) << errno;
  EXPECT_EQ(names, (std::vector<std::string>{"a one.log", "b.log"}));
  ASSERT_TRUE(admin.FRename(state + "/c.txt", state + "/d.txt")) << errno;
  EXPECT_EQ(qmapi_test::ReadFile(state + "/d.txt"), "3");
  ASSERT_TRUE(admin.FDelete(state + "/d.txt")) << errno;
  EXPECT_FALSE(std::filesystem::exists(Utf8Path(state + "/d.txt")));

  ASSERT_TRUE(admin.LogEvent("it's %d o'clock", 5)) << errno;
  EXPECT_EQ(qmapi_test::ReadFile(emu.layout().log + "/rlogger.log"), "-t qmc it's 5 o'clock\n");

  int result = -1;
  std::string output;
  ASSERT_TRUE(admin.ShellOutput("echo windows says hello& exit 4", &result, output)) << errno;
  EXPECT_EQ(result, 4);
  EXPECT_EQ(output, "windows says hello\r\n");
  EXPECT_TRUE(admin.Disconnect());
}

}  // namespace
