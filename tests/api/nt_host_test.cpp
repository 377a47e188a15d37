// The emulator's Windows NT personality on its own: the command forms the
// library sends, and text-mode reading and writing.
#include "nt_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/testenv.h"

// Windows opens files in text mode unless told otherwise.
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

// Each test gets a fresh temporary root, and `host_`'s callbacks map firewall paths into it,
// supply the version line and record what is logged.
class NtHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qmapi_test::MakeTempDir("nt");
    // Backslashes become slashes, a leading drive such as "C:" is dropped, and any ".." (even
    // inside a name) is refused. The rest is joined to `root_` with one slash, e.g. "C:\a b.txt"
    // gives "/a b.txt" and then `root_` + "/a b.txt".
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
    // Each call appends "tag|text\n", so a test compares every log call at once as one string.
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
  // echo keeps the blank written before ">" and ends its line with CR LF; %SystemRoot% is expanded
  // to "C:\WINNT".
  EXPECT_EQ(ReadFile(root_ + "/sr.out"), "C:\\WINNT \r\n");
  EXPECT_EQ(Run("version.exe > \"C:/v.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/v.out"), "Quellan Firewall V6.0.2: QF200-NT\r\n");

  WriteFile(root_ + "/a b.txt", "one\r\ntwo\r\n");
  EXPECT_EQ(Run("cmd /c type \"C:/a b.txt\" > \"C:/a b.txt.tmp\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/a b.txt.tmp"), "one\r\ntwo\r\n");
  // rename takes a bare new name in the same directory, and the "&" inside the quotes stays part
  // of that name.
  EXPECT_EQ(Run("cmd /c rename \"C:/a b.txt.tmp\" \"c&d.txt\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/c&d.txt"), "one\r\ntwo\r\n");
  // A rename target with a drive or directory is refused.
  EXPECT_NE(Run("cmd /c rename \"C:/c&d.txt\" \"C:/elsewhere.txt\""), 0);
  // An unknown program gives 9009, the status that goes with the "not recognized" message in the
  // redirection cases.
  EXPECT_EQ(Run("frobnicate.exe"), 9009);
}

TEST_F(NtHostTest, UnixWordsTakeQuotedNamesAsThemselves) {
  // The name is full of shell metacharacters; quoted, every word must take it literally.
  const std::string odd = "x; rm -rf & y $(z).txt";
  WriteFile(root_ + "/" + odd, "data");
  WriteFile(root_ + "/keep.txt", "keep");
  EXPECT_EQ(Run("cp \"C:/" + odd + "\" \"C:/copy of it\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/copy of it"), "data");
  EXPECT_EQ(Run("mv \"C:/copy of it\" \"C:/moved it\""), 0);
  EXPECT_EQ(Run("mkdir \"C:/new dir\""), 0);
  // The quoted wildcard is expanded against the root's directory, and the matching names are
  // written one per line with CR LF.
  EXPECT_EQ(Run("ls -1 \"C:/*.txt\" > \"C:/new dir/ls.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/new dir/ls.out"), "keep.txt\r\n" + odd + "\r\n");
  EXPECT_EQ(Run("rm \"C:/" + odd + "\""), 0);
  // rmdir refuses a directory that still holds ls.out.
  EXPECT_NE(Run("rmdir \"C:/new dir\""), 0);  // not empty
  EXPECT_EQ(Run("rm -rf \"C:/new dir\""), 0);
  // With no match, the status is nonzero and "File Not Found" still goes to the redirected output.
  EXPECT_NE(Run("ls -1 \"C:/*.none\" > \"C:/ls.out\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/ls.out"), "File Not Found\r\n");
  EXPECT_EQ(ReadFile(root_ + "/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(root_ + "/moved it"), "data");
  // map_path refuses "..", so nothing outside the root can be removed.
  EXPECT_NE(Run("rm \"C:/../outside\""), 0);
  // A missing path: rm fails, rm -rf has nothing to do.
  EXPECT_NE(Run("rm \"C:/gone\""), 0);
  EXPECT_EQ(Run("rm -rf \"C:/gone\""), 0);
  // A directory is not copied, and no empty file takes its place.
  ASSERT_EQ(Run("mkdir \"C:/dir\""), 0);
  EXPECT_NE(Run("cp \"C:/dir\" \"C:/dir copy\""), 0);
  // access fails, so no empty "dir copy" was created.
  EXPECT_NE(access((root_ + "/dir copy").c_str(), F_OK), 0);

  // The quoted text reaches log_line whole, including its "&" and "|", under the tag given with
  // -t.
  EXPECT_EQ(Run("rlogger -t qmc \"a & b | c\""), 0);
  EXPECT_EQ(logged_, "qmc|a & b | c\n");
}

// Each case rewrites C:/out as "old" and removes C:/err. The expectations then show whether a
// redirection truncated, appended or never opened its file, and "-" means C:/err does not exist
// afterwards.
TEST_F(NtHostTest, RedirectionsOfBothStreams) {
  const std::string missing =
      "'nonesuch.exe' is not recognized as an internal or external command,\r\n"
      "operable program or batch file.\r\n";
  const std::string not_found = "The system cannot find the file specified.\r\n";
  const std::string version = "Quellan Firewall V6.0.2: QF200-NT\r\n";
  struct Case {
    std::string line;
    int status;
    std::string out, err;  // C:/out and C:/err afterwards
  } cases[] = {
      {"nonesuch.exe > C:/out 2>&1", 9009, missing, "-"},
      {"nonesuch.exe 2>&1 > C:/out", 9009, "", "-"},  // standard error went nowhere
      {"nonesuch.exe > C:/out 2> C:/err", 9009, "", missing},
      {"cmd /c type C:/none > C:/out 2>&1", 1, not_found, "-"},
      {"version.exe 1> C:/out 2> C:/err", 0, version, ""},
      {"version.exe >> C:/out", 0, "old" + version, "-"},
      {"version.exe 2>&1 >> C:/out 2>&1", 0, "old" + version, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(root_ + "/out", "old");
    ::unlink((root_ + "/err").c_str());
    EXPECT_EQ(Run(c.line), c.status);
    EXPECT_EQ(ReadFile(root_ + "/out"), c.out);
    EXPECT_EQ(access((root_ + "/err").c_str(), F_OK) == 0 ? ReadFile(root_ + "/err") : "-", c.err);
    // No handle is ever taken for a file name.
    EXPECT_NE(access((root_ + "/&1").c_str(), F_OK), 0);
    // "&1" after a ">" is a handle duplication, never a file named "&1" or "1".
    EXPECT_NE(access((root_ + "/1").c_str(), F_OK), 0);
  }
  // A redirection without its file runs nothing and creates nothing.
  EXPECT_EQ(Run("version.exe >"), 1);
}

TEST_F(NtHostTest, TouchCreatesOrRenews) {
  EXPECT_EQ(Run("touch \"C:/new file\""), 0);
  EXPECT_EQ(ReadFile(root_ + "/new file"), "");
  WriteFile(root_ + "/old", "kept");
  // An old time, so that a renewal by touch shows as a large jump.
  ASSERT_EQ(qmapi_test::SetFileTime(root_ + "/old", 1000000000), 0);
  EXPECT_EQ(Run("touch C:/old"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/old").c_str(), &st), 0);
  // Renewed to about now, far more than 1000 seconds after the old time; the content stays.
  EXPECT_GT(st.st_mtime, 1000000000 + 1000);
  EXPECT_EQ(ReadFile(root_ + "/old"), "kept");
  EXPECT_NE(Run("touch C:/../outside"), 0);
}

TEST_F(NtHostTest, TextModeTranslatesLineEndsBothWays) {
  std::string path = root_ + "/t.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  // The return counts the caller's 7 bytes, not the 10 written once each LF has become CR LF.
  EXPECT_EQ(qmsim::nt_text_write(fd, "a\nbb\n\nc", 7), 7);
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "a\r\nbb\r\n\r\nc");

  // Every block size, so that a CR LF split between two reads is covered.
  for (size_t block = 1; block <= 12; ++block) {
    // O_BINARY keeps the descriptor raw, so that only nt_text_read turns CR LF into LF.
    fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
    std::string got;
    char buf[16];
    ssize_t n;
    while ((n = qmsim::nt_text_read(fd, buf, block)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "a\nbb\n\nc") << block;
    // All 10 bytes of the file were consumed, including every CR, even though only 7 came back.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
    ::close(fd);
  }
  WriteFile(path, "lone\rcr\r");
  fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
  char buf[16];
  // A CR without a following LF is handed over as it is.
  EXPECT_EQ(qmsim::nt_text_read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "lone\r");
  EXPECT_EQ(qmsim::nt_text_read(fd, buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "cr\r");
  ::close(fd);
}

}  // namespace
