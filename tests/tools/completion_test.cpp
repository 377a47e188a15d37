// The bash completion of qmc, run as bash runs it: the script sourced into a
// non-interactive bash, COMP_WORDS and COMP_CWORD set, COMPREPLY read back.
// POSIX only: bash, and a pseudo-terminal for what readline shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/testenv.h"
#include "qmc_run.h"

namespace {

using qmc_test::Firewall;
using qmc_test::Result;

const std::string kScript = std::string(QMAPI_TEST_VECTORS) + "/../../tools/qmc/completion/qmc";

std::string Quoted(const std::string& w) {
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// COMPREPLY after completing the last of `typed` (the words as typed,
// quotes and backslashes included) in directory `cwd`.
std::vector<std::string> Complete(const std::vector<std::string>& typed,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& cwd, int* status = nullptr) {
  std::string line = qmc_test::QmcPath(), words = Quoted(qmc_test::QmcPath());
  for (const auto& w : typed) {
    line += " " + w;
    words += " " + Quoted(w);
  }
  std::string script = "cd " + Quoted(cwd) + " && source " + Quoted(kScript) + " && COMP_WORDS=(" +
                       words + ") && COMP_CWORD=" + std::to_string(typed.size()) +
                       " && COMP_LINE=" + Quoted(line) +
                       " && COMP_POINT=${#COMP_LINE} && _qmc && printf '%s\\n' \"${COMPREPLY[@]}\"";
  Result r =
      qmc_test::RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script}, env, "", 20000);
  if (status) *status = r.status;
  EXPECT_EQ(r.err, "") << script;
  std::vector<std::string> reply;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) reply.push_back(r.out.substr(start, end - start));
  }
  return reply;
}

std::string Join(const std::vector<std::string>& reply) {
  std::string out;
  for (const auto& w : reply) out += "[" + w + "]";
  return out;
}

// An interactive bash on a pseudo-terminal, with the completion loaded and
// qmc on its path: what readline makes of the answers, quoting included.
class Terminal {
 public:
  Terminal(const std::string& cwd, const std::string& profile) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string slave = ptsname(master_);
    std::string path = std::string(QMAPI_BINARY_DIR) + "/tools/qmc:" + getenv("PATH");
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      setenv("PATH", path.c_str(), 1);
      setenv("QMC_PROFILE", profile.c_str(), 1);
      setenv("TERM", "dumb", 1);
      setenv("INPUTRC", "/dev/null", 1);
      setenv("HISTFILE", "/dev/null", 1);
      setenv("PS1", "$ ", 1);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
    Type("stty cols 1000; source '" + kScript + "'; echo READY\n");
    Await("READY\r\n", 10000);
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  void Type(const std::string& keys) {
    if (master_ >= 0 && write(master_, keys.data(), keys.size()) < 0) ADD_FAILURE() << "write";
  }
  // Whether the screen shows `text` (from now on) within timeout_ms.
  bool Await(const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || master_ < 0) {
        ADD_FAILURE() << "the terminal shows: " << seen_;
        return false;
      }
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
    seen_.erase(0, seen_.find(text) + text.size());
    return true;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

class QmcCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = qmapi_test::MakeTempDir("home");
    mkdir((fw_.root() + "/conf.d").c_str(), 0755);
    mkdir((fw_.root() + "/my dir").c_str(), 0755);
    qmapi_test::WriteFile(fw_.root() + "/conf.d/rules.conf", "x\n");
    qmapi_test::WriteFile(fw_.root() + "/my dir/a b.txt", "x\n");
    qmapi_test::WriteFile(home_ + "/rules.local", "x\n");
    profile_ = home_ + "/hosts";
    qmapi_test::WriteFile(profile_, "fw " + fw_.host() + " " + fw_.password_file() +
                                        "\nedge 127.0.0.1:1\nbare " + fw_.host() + "\n");
  }

  Firewall fw_;
  std::string home_, profile_;
};

TEST_F(QmcCompletion, CommandsOptionsProfileNamesAndFilesPosix) {
  std::string xdg = qmapi_test::MakeTempDir("xdg");
  mkdir((xdg + "/qmc").c_str(), 0755);
  qmapi_test::WriteFile(xdg + "/qmc/hosts", "xdgfw 127.0.0.1:1\n");
  struct Case {
    std::vector<std::string> typed;
    std::vector<std::string> expected;  // exactly these, in this order
    std::map<std::string, std::string> env = {};
  };
  const std::map<std::string, std::string> profile = {{"QMC_PROFILE", profile_}};
  const Case cases[] = {
      {{"gat"}, {"gateway"}},
      {{"-H", "fw", "gateway", "st"}, {"status", "start", "stop"}},
      {{"help", "lo"}, {"lock", "log"}},
      {{"ls", "--l"}, {"--long"}},
      {{"push", "--seg"}, {"--segments"}},
      {{"--pass"}, {"--password-file"}},
      {{"log", "show", "--since"}, {"--since"}},
      {{"-H", "e"}, {"edge"}, profile},
      {{"--host=f"}, {"fw"}, profile},
      {{"--profile", profile_, "-H", "b"}, {"bare"}},
      {{"-H", "x"}, {"xdgfw"}, {{"QMC_PROFILE", ""}, {"XDG_CONFIG_HOME", xdg}}},
      {{"-H", "fw", "push", "rules."}, {"rules.local"}, profile},
      {{"-H", "fw", "pull", "conf.d/rules.conf", "rules."}, {"rules.local"}, profile},
      {{"--password-file", "rules.l"}, {"rules.local"}},
      // Options end at "--"; exec's command belongs to the firewall.
      {{"-H", "fw", "exec", "ls", "--l"}, {}, profile},
  };
  for (const auto& c : cases) {
    auto reply = Complete(c.typed, c.env, home_);
    std::string typed;
    for (const auto& w : c.typed) typed += w + " ";
    EXPECT_EQ(reply, c.expected) << typed << "-> " << Join(reply);
  }
}

TEST_F(QmcCompletion, RemotePathsWithAPasswordAtHandPosix) {
  struct Case {
    std::vector<std::string> typed;
    std::vector<std::string> expected;
    std::map<std::string, std::string> env;
  };
  const std::map<std::string, std::string> profile = {{"QMC_PROFILE", profile_}};
  const Case cases[] = {
      // The profile's password file.
      {{"-H", "fw", "ls", "con"}, {"conf.d/"}, profile},
      {{"-H", "fw", "cat", "conf.d/r"}, {"conf.d/rules.conf"}, profile},
      {{"-H", "fw", "pull", "conf.d/"}, {"conf.d/rules.conf"}, profile},
      // push: the second operand is the remote one.
      {{"-H", "fw", "push", "rules.local", "conf"}, {"conf.d/"}, profile},
      // --password-file, and QMC_PASSWORD.
      {{"-H", fw_.host(), "--password-file", fw_.password_file(), "stat", "con"}, {"conf.d/"}, {}},
      {{"-H", "bare", "ls", "con"},
       {"conf.d/"},
       {{"QMC_PROFILE", profile_}, {"QMC_PASSWORD", "correct horse"}}},
      // Names with blanks, typed with a backslash or in quotes; the shell
      // quotes what it inserts (see TypedOnATerminalPosix).
      {{"-H", "fw", "ls", "my"}, {"my dir/"}, profile},
      {{"-H", "fw", "cat", "my\\ dir/a"}, {"my dir/a b.txt"}, profile},
      {{"-H", "fw", "cat", "'my dir/a"}, {"my dir/a b.txt"}, profile},
      // A wrong password: nothing, and no error in the command line.
      {{"-H", fw_.host(), "ls", "con"}, {}, {{"QMC_PASSWORD", "wrong"}}},
  };
  for (const auto& c : cases) {
    auto reply = Complete(c.typed, c.env, home_);
    std::string typed;
    for (const auto& w : c.typed) typed += w + " ";
    EXPECT_EQ(reply, c.expected) << typed << "-> " << Join(reply);
  }
}

TEST_F(QmcCompletion, TypedOnATerminalPosix) {
  Terminal t(home_, profile_);
  // A bare word gets backslashes; a directory no blank after it.
  t.Type("qmc -H fw cat my\t");
  EXPECT_TRUE(t.Await("cat my\\ dir/", 10000));
  t.Type("a\t");
  EXPECT_TRUE(t.Await("a\\ b.txt ", 10000));
  t.Type("\x15");  // the line cleared
  // A word in quotes stays in quotes.
  t.Type("qmc -H fw cat 'my\t");
  EXPECT_TRUE(t.Await("cat 'my dir/", 10000));
  t.Type("\x15");  // the line cleared
  t.Type("qmc gatew\t");
  EXPECT_TRUE(t.Await("qmc gateway ", 10000));
}

TEST_F(QmcCompletion, NoPasswordSourceMeansNoQueryAndASilentFirewallNoHangPosix) {
  uint64_t before = fw_.server().ConnectionCount();
  // "bare" has no password file, and there is no other source.
  auto reply = Complete({"-H", "bare", "ls", "con"}, {{"QMC_PROFILE", profile_}}, home_);
  EXPECT_TRUE(reply.empty()) << Join(reply);
  reply = Complete({"-H", fw_.host(), "cat", ""}, {}, home_);
  EXPECT_TRUE(reply.empty()) << Join(reply);
  EXPECT_EQ(fw_.server().ConnectionCount(), before);

  qmsim::Options silent;
  silent.scenario.silence = true;
  Firewall mute("correct horse", silent);
  auto start = std::chrono::steady_clock::now();
  int status = -1;
  reply = Complete({"-H", mute.host(), "--password-file", mute.password_file(), "ls", "x"}, {},
                   home_, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(reply.empty()) << Join(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
