// The emulator's Windows NT personality on its own: the command forms the
// library sends, and text-mode reading and writing.
#include "nt_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/testenv.h"

namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

class NtHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qmapi_test::MakeTempDir("nt");
    host_.map_path = [this](const std::string& fw, std::string* local) {
      std::string p = fw;
      for (char& c : p)
        if (c == '\\') c = '/';
      if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
      if (p.find("..") != std::string::npos) return false;
      *local = root_ + (p.empty() || p[0] != '/' ? "/" : "") + p;
      return true;
    };
    host_.version_line = [] { return std::string("Quellan Firewall V6.0.2: QF200-NT"); };
    host_.log_line = [this](const std::string& tag, const std::string& text) {
      logged_ += tag + "|" + text + "\n";
    };
  }
  int Run(const std::string& line) { return qmsim::nt_run_command(host_, line); }

  std::string root_;
  std::string logged_;
  qmsim::NtHost host_;
};

TEST_F(NtHostTest, CmdFormsAndVersion) {
  EXPECT_EQ(Run("cmd /c echo %SystemRoot% > \"C:/sr.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/sr.out"), "C:\\WINNT \r\n");
  EXPECT_EQ(Run("version.exe > \"C:/v.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/v.out"), "Quellan Firewall V6.0.2: QF200-NT\r\n");

  WriteFile(root_ + "/a b.txt", "one\r\ntwo\r\n");
  EXPECT_EQ(Run("cmd /c type \"C:/a b.txt\" > \"C:/a b.txt.tmp\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/a b.txt.tmp"), "one\r\ntwo\r\n");
  EXPECT_EQ(Run("cmd /c rename \"C:/a b.txt.tmp\" \"c&d.txt\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/c&d.txt"), "one\r\ntwo\r\n");
  EXPECT_NE(Run("cmd /c rename \"C:/c&d.txt\" \"C:/elsewhere.txt\""), 0);
  EXPECT_EQ(Run("frobnicate.exe"), 9009);
}

TEST_F(NtHostTest, UnixWordsTakeQuotedNamesAsThemselves) {
  const std::string odd = "x; rm -rf & y $(z).txt";
  WriteFile(root_ + "/" + odd, "data");
  WriteFile(root_ + "/keep.txt", "keep");
  EXPECT_EQ(Run("cp \"C:/" + odd + "\" \"C:/copy of it\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/copy of it"), "data");
  EXPECT_EQ(Run("mv \"C:/copy of it\" \"C:/moved it\""), 0);
  EXPECT_EQ(Run("mkdir \"C:/new dir\""), 0);
  EXPECT_EQ(Run("ls -1 \"C:/*.txt\" > \"C:/new dir/ls.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/new dir/ls.out"), "keep.txt\r\n" + odd + "\r\n");
  EXPECT_EQ(Run("rm \"C:/" + odd + "\""), 0);
  EXPECT_NE(Run("rmdir \"C:/new dir\""), 0);  // not empty
  EXPECT_EQ(Run("rm -rf \"C:/new dir\""), 0);
  EXPECT_NE(Run("ls -1 \"C:/*.none\" > \"C:/ls.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/ls.out"), "File Not Found\r\n");
  EXPECT_EQ(ReadFile(root_ + "/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(root_ + "/moved it"), "data");
  EXPECT_NE(Run("rm \"C:/../outside\""), 0);

  EXPECT_EQ(Run("rlogger -t qmc \"a & b | c\""), 0);
  EXPECT_EQ(logged_, "qmc|a & b | c\n");
}

TEST_F(NtHostTest, TextModeTranslatesLineEndsBothWays) {
  std::string path = root_ + "/t.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qmsim::nt_text_write(fd, "a\nbb\n\nc", 7), 7);
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "a\r\nbb\r\n\r\nc");

  // Every block size, so that a CR LF split between two reads is covered.
  for (size_t block = 1; block <= 12; ++block) {
    fd = ::open(path.c_str(), O_RDONLY);
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = qmsim::nt_text_read(fd, buf, block)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "a\nbb\n\nc") << block;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
    ::close(fd);
  }
  WriteFile(path, "lone\rcr\r");
  fd = ::open(path.c_str(), O_RDONLY);
  char buf[16];
  EXPECT_EQ(qmsim::nt_text_read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "lone\r");
  EXPECT_EQ(qmsim::nt_text_read(fd, buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "cr\r");
  ::close(fd);
}

}  // namespace
