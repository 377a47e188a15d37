// The emulator's Unix command lines where it has no POSIX shell (Windows):
// the library's own forms, read with the shell's quoting, are performed on
// the root's files; everything else reaches the system's interpreter whole.
// The logic is the same on every system, so it is tested here as well.
#include "unix_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testenv.h"

namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;

class UnixLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qmapi_test::MakeTempDir("unixlines");
    std::filesystem::create_directories(root_ + "/fw/state");
    std::filesystem::create_directories(root_ + "/fw/log");
    host_.map_path = [this](const std::string& fw, std::string* local) {
      if (fw.find("..") != std::string::npos || fw.empty() || fw[0] != '/') return false;
      *local = root_ + fw;
      return true;
    };
    host_.bin_dir = "/fw/bin";
    host_.version_line = "Quellan Firewall V5.1.2: QF200-A fw";
    host_.gateway_marker = root_ + "/fw/state/gateway.running";
    host_.rlogger_log = root_ + "/fw/log/rlogger.log";
    host_.interpret = [this](const std::string& line, const std::string& output, int*) {
      interpreted_.push_back(line + "|" + (output.empty() ? "" : output.substr(root_.size())));
      return 7;
    };
  }
  int Run(const std::string& line) {
    int err = 0;
    return qmsim::unix_run_line(host_, line, &err);
  }
  std::string State(const std::string& name) const { return root_ + "/fw/state/" + name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(State(name)); }

  std::string root_;
  qmsim::UnixLineHost host_;
  std::vector<std::string> interpreted_;
};

TEST_F(UnixLinesTest, VersionIsWrittenAndPublished) {
  EXPECT_EQ(Run("'/fw/bin/version' > '/fw/state/version.x1.out' && mv -f "
                "'/fw/state/version.x1.out' '/fw/state/version.out'"),
            0);
  EXPECT_EQ(ReadFile(State("version.out")), "Quellan Firewall V5.1.2: QF200-A fw\n");
  EXPECT_FALSE(Exists("version.x1.out"));
  // "&&" stops at the first failure: nothing is published.
  EXPECT_EQ(Run("'/fw/bin/version' > '/../escape' && mv -f '/fw/state/version.out' '/fw/state/v2'"), 1);
  EXPECT_TRUE(Exists("version.out"));
  // A version program that fails after its line: the line is written, the
  // status returned, nothing published.
  host_.version_status = 3;
  host_.version_line = "Quellan Firewall V5.1.7: QF200-A fw";
  EXPECT_EQ(Run("'/fw/bin/version' > '/fw/state/version.x2.out' && mv -f "
                "'/fw/state/version.x2.out' '/fw/state/version.out'"),
            3);
  EXPECT_EQ(ReadFile(State("version.x2.out")), "Quellan Firewall V5.1.7: QF200-A fw\n");
  EXPECT_EQ(ReadFile(State("version.out")), "Quellan Firewall V5.1.2: QF200-A fw\n");
  EXPECT_TRUE(interpreted_.empty());
}

TEST_F(UnixLinesTest, FileWordsActOnTheRootOnly) {
  WriteFile(State("a one.log"), "1");
  WriteFile(State("b.log"), "2");
  WriteFile(State(".hidden.log"), "3");
  WriteFile(State("c.txt"), "4");
  struct Case {
    const char* line;
    int status;
  } cases[] = {
      {"ls -1 '/fw/state/'*.log > '/fw/state/ls.out'", 0},
      {"ls -1 '/fw/state/'*.none > '/fw/state/none.out'", 2},
      {"chmod 0640 '/fw/state/b.log'", 0},
      {"chmod 0640 '/fw/state/missing'", 1},
      {"mv '/fw/state/c.txt' '/fw/state/it'\\''s.txt'", 0},
      {"mv '/fw/state/b.log' '/../outside.log'", 1},
      {"rm '/fw/state/a one.log'", 0},
      {"rm '/fw/state/missing'", 1},
      {"rm -f '/fw/state/missing'", 0},
      {"cp '/fw/state/b.log' '/fw/state/copy.log'", 0},
      {"cp '/fw/state/missing' '/fw/state/copy2.log'", 1},
      {"touch '/fw/state/t1' '/fw/state/t2'", 0},
      {"touch '/../t3'", 1},
      {"mkdir -p '/fw/state/d/e'", 0},
      {"rmdir '/fw/state/d/e'", 0},
      {"rm -rf '/fw/state/d'", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.status) << c.line;
  EXPECT_EQ(ReadFile(State("ls.out")), "/fw/state/a one.log\n/fw/state/b.log\n");
  EXPECT_EQ(ReadFile(State("none.out")), "");
  EXPECT_EQ(ReadFile(State("it's.txt")), "4");
  EXPECT_EQ(ReadFile(State("copy.log")), "2");
  EXPECT_FALSE(Exists("copy2.log"));
  EXPECT_TRUE(Exists("t1") && Exists("t2"));
  EXPECT_TRUE(Exists("b.log"));
  EXPECT_FALSE(Exists("a one.log"));
  EXPECT_FALSE(Exists("d"));
  EXPECT_TRUE(interpreted_.empty());
}

TEST_F(UnixLinesTest, ScriptsDoTheirWork) {
  EXPECT_EQ(Run("/fw/bin/startgw2"), 0);
  EXPECT_TRUE(Exists("gateway.running"));
  EXPECT_EQ(Run("/fw/bin/stopgw"), 0);
  EXPECT_FALSE(Exists("gateway.running"));
  EXPECT_EQ(Run("/fw/bin/restart"), 0);
  EXPECT_EQ(Run("'/fw/bin/rlogger' -t qmc 'it'\\''s \"5\" o'\\''clock'"), 0);
  EXPECT_EQ(ReadFile(root_ + "/fw/log/rlogger.log"), "-t qmc it's \"5\" o'clock\n");
  EXPECT_TRUE(interpreted_.empty());
}

// A captured command goes to the interpreter without the client's group and
// redirections, its output into the file they named; every other line goes
// as it is written.
TEST_F(UnixLinesTest, OtherLinesReachTheInterpreterWhole) {
  const char* whole[] = {
      "echo hi",
      "echo $HOME",
      "'/fw/bin/version' | more",
      "/elsewhere/bin/version > '/fw/state/v'",
      "/fw/bin/version2",
      "ls -1 'open",
      "rm '/fw/state/x'; echo done",
  };
  for (const char* line : whole) EXPECT_EQ(Run(line), 7) << line;
  EXPECT_EQ(Run("{ dir /b & exit 3\n} > '/fw/state/sh.x.out' 2>&1"), 7);
  std::vector<std::string> expected;
  for (const char* line : whole) expected.push_back(std::string(line) + "|");
  expected.push_back("dir /b & exit 3|/fw/state/sh.x.out");
  EXPECT_EQ(interpreted_, expected);
  // Its output file must be inside the root.
  EXPECT_EQ(Run("{ dir\n} > '/../sh.out' 2>&1"), 1);
  EXPECT_EQ(interpreted_.size(), expected.size());
}

}  // namespace
