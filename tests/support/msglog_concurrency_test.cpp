// The diagnostic log under concurrent writers: threads of one process,
// several processes, and a first message that itself has to read the
// configuration file to find the log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testenv.h"
#include "logtail.h"
#include "support/msglog.h"

using qmapi_test::LogTail;

namespace {

// Every line ends with the marker and a counter after a long filler, so a
// line cut or mixed with another shows.
std::vector<std::string> LinesWith(const std::string& text, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(tag) != std::string::npos) lines.push_back(line);
  return lines;
}

bool WellFormed(const std::string& line, const std::string& tag, const std::string& filler) {
  size_t at = line.find(": 301 " + tag + " ");
  return at != std::string::npos && line.find(filler) != std::string::npos &&
         line.rfind(" end") == line.size() - 4;
}

// Each of `writers` writers tagged prefix0, prefix1, ... left `per_writer`
// whole lines.
void ExpectWholeLines(const std::string& text, const std::string& prefix, int writers,
                      size_t per_writer, const std::string& filler) {
  for (int w = 0; w < writers; ++w) {
    std::string tag = prefix + std::to_string(w);
    auto lines = LinesWith(text, tag);
    ASSERT_EQ(lines.size(), per_writer) << tag;
    for (const auto& l : lines) EXPECT_TRUE(WellFormed(l, tag, filler)) << l;
  }
}

TEST(MsglogConcurrencyTest, ThreadsWriteWholeLines) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  const std::string filler(600, 'f');
  LogTail log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) msglog("301 thr%d %s %d end", t, filler.c_str(), i);
    });
  for (auto& th : threads) th.join();
  ExpectWholeLines(log.Text(), "thr", 4, 100, filler);
}

TEST(MsglogConcurrencyTest, ProcessesWriteWholeLines) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  const std::string filler(900, 'p');
  LogTail log;
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) msglog("301 proc%d %s %d end", c, filler.c_str(), i);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectWholeLines(log.Text(), "proc", 3, 200, filler);
}

// The first message of a process needs the log directory, which is read
// from config.cf, whose loading writes a warning of its own: both lines
// arrive, nothing deadlocks.
TEST(MsglogConcurrencyTest, FirstMessageLoadsTheConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a deadlock ends the child instead of hanging the test
        qmapi_test::WriteFile(qmapi_test::ConfigDir() + "/config.cf",
                              "logdir = /no/such/dir\nlogdir = /no/such/dir2\n");
        msglog("401 first message");
        std::string text = qmapi_test::ReadFile(qmapi_test::LogFilePath());
        bool ok = text.find("343 config Warning: duplicate config variable logdir") !=
                      std::string::npos &&
                  text.find("401 first message") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
