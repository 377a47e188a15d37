// The emulator's own safety rules: power commands are never run, commands
// are bounded in time, and stopping does not wait for them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "common/emulator.h"
#include "common/testenv.h"
#include "host.h"
#include "protocol/remote.h"

namespace {

using qmapi_test::Emulator;

#if defined(_WIN32)
// Commands run in cmd.exe, which takes most of a second to start under
// wine; a pause is a ping of this machine.
constexpr int kCommandBound = 3000;
const char* const kPause = "ping -n 30 127.0.0.1 >NUL";
const char* const kDone = "exit 0";
#else
constexpr int kCommandBound = 300;
const char* const kPause = "sleep 30";
const char* const kDone = "true";
#endif

TEST(QmsimPowerCommands, RecognisedInAnySpelling) {
  const char* power[] = {"halt", "/sbin/halt", "sudo /usr/sbin/reboot now", "shutdown -h now",
                         "'/sbin/ha''lt'", "h\\alt", "echo x; poweroff", "init 0", "telinit 6",
                         "systemctl poweroff", "SHUTDOWN.EXE /s /t 0", "true && \"reboot\"",
                         "$(echo x)|halt", "exec\tReboot"};
  for (const char* c : power) EXPECT_TRUE(qmsim::Host::IsPowerCommand(c)) << c;
  const char* other[] = {"ls -1 /x", "echo halting", "cat init.d", "rebooter", "mv a b",
                         "/opt/fw/bin/stopgw", ""};
  for (const char* c : other) EXPECT_FALSE(qmsim::Host::IsPowerCommand(c)) << c;
}

TEST(QmsimPowerCommands, SimulatedNotRun) {
  Emulator emu;
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  const std::string marker = emu.layout().state + "/ran";
  const std::string cmd = "/sbin/halt; touch " + marker;
  // Refused: the emulated model is no appliance, which alone may be halted.
  EXPECT_EQ(rem_system(fd, cmd.c_str()), -1);
  EXPECT_EQ(emu.server().SimulatedCommands(), std::vector<std::string>{cmd});
  // Nothing of the line reached the shell.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

TEST(QmsimCommands, BoundedInTime) {
  qmsim::Options options;
  options.command_timeout_ms = kCommandBound;
  Emulator emu(options);
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  // Killed, and answered as a command that failed (by SIGKILL), on a
  // connection that goes on.
  EXPECT_EQ(rem_system(fd, kPause), 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(rem_system(fd, kDone), 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

TEST(QmsimCommands, StopEndsARunningCommand) {
  auto emu = std::make_unique<Emulator>();
  int fd = emu->Connect();
  ASSERT_GE(fd, 0);
  std::thread client([fd] { rem_system(fd, kPause); });
  for (int i = 0; i < 2000 && emu->server().RequestCount('J') == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(emu->server().RequestCount('J'), 1u);
  auto start = std::chrono::steady_clock::now();
  emu.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  client.join();
  rem_disc(fd);
}

#if !defined(_WIN32)
// The private view is made by bwrap, a Linux program.

// With the root as "/", commands and file requests see one tree by the same
// paths: what a command writes a request reads, and the reverse; nothing of
// this machine outside the root is reachable by either.
TEST(QmsimPrivateView, CommandsSeeTheRootAsSlashPosix) {
  qmsim::Options options;
  options.command_view = qmsim::CommandView::RootAsSlash;
  Emulator emu(options);
  if (!emu.server().root_is_slash()) GTEST_SKIP() << emu.server().view_note();
  const qmsim::Layout& l = emu.layout();
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  char desc[REM_SYSDESC_SIZE + 1] = {};
  ASSERT_GT(rem_sysdesc(fd, desc), 0);
  EXPECT_STREQ(desc, "/fw /fw/state /fw/log /etc");

  EXPECT_EQ(rem_system(fd, "echo made > /fw/state/by-command; pwd > /where"), 0);
  EXPECT_EQ(qmapi_test::ReadFile(l.state + "/by-command"), "made\n");
  EXPECT_EQ(qmapi_test::ReadFile(l.root + "/where"), "/\n");
  struct stat st {};
  EXPECT_EQ(rem_stat(fd, "/fw/state/by-command", &st), 0);
  EXPECT_EQ(st.st_size, 5);

  ASSERT_EQ(rem_open(fd, "/etc/by-request", REM_O_WRONLY | REM_O_CREAT | REM_O_BINARY, 0644), 0);
  EXPECT_EQ(rem_write(fd, "sent", 4), 4);
  EXPECT_EQ(rem_close(fd), 0);
  EXPECT_EQ(rem_system(fd, "test \"$(cat /etc/by-request)\" = sent"), 0);

  // This machine's own files are out of reach: its /etc/passwd is not the
  // root's, and the root's real place does not exist inside.
  EXPECT_NE(rem_system(fd, "test -e /etc/passwd"), 0);
  EXPECT_NE(rem_system(fd, ("test -e " + l.root).c_str()), 0);
  // The gateway scripts name their files as commands see them.
  EXPECT_EQ(rem_gwstart(fd), 0);
  EXPECT_EQ(access((l.state + "/gateway.running").c_str(), F_OK), 0);
  EXPECT_EQ(rem_system(fd, "/fw/bin/stopgw"), 0);
  EXPECT_NE(access((l.state + "/gateway.running").c_str(), F_OK), 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

// Where no private view can be made (here: no bwrap to be found), the
// emulator says why and keeps this machine's paths, for commands and the
// description alike.
TEST(QmsimPrivateView, WithoutBwrapTheHostViewStaysPosix) {
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", "/nonexistent", 1);
  qmsim::Options options;
  options.command_view = qmsim::CommandView::RootAsSlash;
  auto emu = std::make_unique<Emulator>(options);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(emu->server().root_is_slash());
  EXPECT_NE(emu->server().view_note().find("bwrap"), std::string::npos);
  const qmsim::Layout& l = emu->layout();
  int fd = emu->Connect();
  ASSERT_GE(fd, 0);
  char desc[REM_SYSDESC_SIZE + 1] = {};
  ASSERT_GT(rem_sysdesc(fd, desc), 0);
  EXPECT_EQ(std::string(desc), l.install + " " + l.state + " " + l.log + " " + l.etc);
  EXPECT_EQ(rem_system(fd, ("echo x > " + l.state + "/here").c_str()), 0);
  EXPECT_EQ(access((l.state + "/here").c_str(), F_OK), 0);
  // Nothing of the attempt is left in the root.
  EXPECT_NE(access((l.root + "/tmp").c_str(), F_OK), 0);
  EXPECT_EQ(rem_disc(fd), 0);
}

#endif

TEST(QmsimLayout, ScriptsAndCounters) {
  Emulator emu;
  const qmsim::Layout& l = emu.layout();
  for (const char* script : {"version", "startgw2", "stopgw", "restart", "rlogger"})
    EXPECT_EQ(access((l.install + "/bin/" + script).c_str(), X_OK), 0) << script;
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rem_gwstart(fd), 0);
  EXPECT_EQ(access((l.state + "/gateway.running").c_str(), F_OK), 0);
  EXPECT_EQ(rem_system(fd, (l.install + "/bin/stopgw").c_str()), 0);
  EXPECT_NE(access((l.state + "/gateway.running").c_str(), F_OK), 0);
  EXPECT_EQ(emu.server().RequestCount('I'), 1u);
  EXPECT_EQ(emu.server().RequestCount('J'), 1u);
  EXPECT_EQ(rem_disc(fd), 0);
  EXPECT_EQ(emu.server().ConnectionCount(), 1u);
}

}  // namespace
