// The emulator started in-process on Windows, where its files, sockets and
// log differ from the POSIX ones: bytes stored as sent (no line-end or
// Ctrl-Z translation), UTF-8 names, the layout written with "/" after a
// drive letter, the root's confinement, and a log rotated while a client
// holds it open.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/emulator.h"
#include "common/testenv.h"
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
  // Outside the root, or a device that every directory seems to hold.
  for (const char* outside : {"../outside", "fw/../../outside", "C:/Windows/win.ini",
                              "\\\\server\\share\\x", "fw/state/CON", "fw/nul.txt", "COM1",
                              "fw/state/aux .log"}) {
    errno = 0;
    EXPECT_EQ(rem_stat(fd_, outside, &st), -1) << outside;
    EXPECT_EQ(errno, EACCES) << outside;
  }
  // A directory is no file to open.
  EXPECT_EQ(rem_open(fd_, "fw/state", REM_O_RDONLY | REM_O_BINARY, 0), -1);
  EXPECT_EQ(rem_ping(fd_), 0);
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

INSTANTIATE_TEST_SUITE_P(Modes, EmulatorWindows, ::testing::Values('\0', 'D'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string(info.param == 0 ? "Password" : "Negotiated");
                         });

}  // namespace
