// What an unattended run of qmc can rely on: exit statuses, one JSON value
// for a failure, local failures told apart, the password sources in order,
// where a fleet's pulls land, and the everyday file commands.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testenv.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;
using qmc_test::RunOn;
using qmc_test::RunQmc;

namespace {

std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ClosedHost() { return "127.0.0.1:" + std::to_string(qmc_test::ClosedPort()); }

TEST(QmcStatus, ExecEndsWithTheRemoteStatusAnd255WhenQmcFails) {
  Firewall fw;
  struct Case {
    std::vector<std::string> command;
    int status;
  } cases[] = {
#if defined(_WIN32)
      // The emulator runs commands in cmd.exe.
      {{"exit", "0"}, 0}, {{"exit", "1"}, 1}, {{"exit", "7"}, 7},
      {{"-o", "--", "cmd", "/c", "\"exit 42\""}, 42}};
#else
      {{"true"}, 0}, {{"false"}, 1}, {{"exit", "7"}, 7}, {{"-o", "--", "sh", "-c", "'exit 42'"}, 42}};
#endif
  for (const auto& c : cases) {
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Result r = RunOn(fw, args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
  }

  // qmc's own failures: nothing refused, wrong password, bad usage.
  Result refused = RunQmc({"--host", ClosedHost(), "exec", "true"}, {{"QMC_PASSWORD", "x"}});
  EXPECT_EQ(refused.status, 255) << Describe(refused);
  EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;
  Result wrong = RunQmc({"--host", fw.host(), "--json", "exec", "true"}, {{"QMC_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.status, 255) << Describe(wrong);
  EXPECT_TRUE(HasField(wrong.out, "kind", "\"authentication\"")) << wrong.out;
  EXPECT_TRUE(HasField(wrong.out, "status", "255")) << wrong.out;
  EXPECT_EQ(RunOn(fw, {"exec"}).status, 255);
}

TEST(QmcStatus, JsonFailureIsOneObjectWithASymbolicErrno) {
  Firewall fw("right");
  std::string dir = qmapi_test::MakeTempDir("json");
  qmapi_test::WriteFile(dir + "/file", "x");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string kind, err;
  } cases[] = {
      {{"--host", fw.host(), "--json", "info"}, {{"QMC_PASSWORD", "wrong"}}, 4, "authentication", "EACCES"},
      {{"--host", ClosedHost(), "--json", "info"}, {{"QMC_PASSWORD", "x"}}, 3, "connection", "ECONNREFUSED"},
      {{"--host", fw.host(), "--json", "stat", "no-such"}, {{"QMC_PASSWORD", "right"}}, 1, "remote", "ENOENT"},
      {{"--host", fw.host(), "--json", "push", dir + "/none"}, {{"QMC_PASSWORD", "right"}}, 6, "local", "ENOENT"},
      {{"--host", fw.host(), "--json", "pull", "x", dir + "/file/below"}, {{"QMC_PASSWORD", "right"}}, 6, "local", ""},
      {{"--host", fw.host(), "--json", "--timeout", "0", "info"}, {{"QMC_PASSWORD", "right"}}, 2, "usage", ""},
      {{"--host", fw.host(), "--json", "info"}, {{"QMC_PASSWORD", "right"}, {"QMC_TIMEOUT", "soon"}}, 2, "usage", ""},
  };
  qmapi_test::WriteFile(fw.root() + "/x", "x");
  for (const auto& c : cases) {
    Result r = RunQmc(c.args, c.env);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, c.status);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.rfind("{\"error\":{", 0), 0u);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one value, one line
    EXPECT_TRUE(HasField(r.out, "kind", "\"" + c.kind + "\""));
    EXPECT_TRUE(HasField(r.out, "status", std::to_string(c.status)));
    if (!c.err.empty()) {
      EXPECT_TRUE(HasField(r.out, "errno", "\"" + c.err + "\""));
    }
    // The same failure on standard error, for people.
    EXPECT_NE(r.err.find("qmc: "), std::string::npos);
  }
}

TEST(QmcStatus, LocalFailuresNameThePathAndSayLocal) {
  Firewall fw;
  std::string dir = qmapi_test::MakeTempDir("local");
  qmapi_test::WriteFile(dir + "/plain", "p");
  qmapi_test::WriteFile(fw.root() + "/remote.txt", "r");
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"push", dir + "/missing.conf"}, dir + "/missing.conf"},
      {{"push", dir}, dir},
      {{"pull", "remote.txt", dir + "/no-dir/remote.txt"}, dir + "/no-dir"},
      {{"pull", "remote.txt", dir + "/plain/x"}, dir + "/plain"},
  };
  for (const auto& c : cases) {
    Result r = RunOn(fw, c.args);
    EXPECT_EQ(r.status, 6) << Describe(r);
    EXPECT_NE(r.err.find(c.path), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("(local)"), std::string::npos) << Describe(r);
  }
}

TEST(QmcPasswords, FileThenProfileThenEnvironment) {
  Firewall fw("secret-1");
  std::string dir = qmapi_test::MakeTempDir("pw");
  std::string good = dir + "/good", bad = dir + "/bad", profile = dir + "/hosts";
  qmapi_test::WriteFile(good, "secret-1\n");
  qmapi_test::WriteFile(bad, "not-it\n");
  chmod(good.c_str(), 0600);
  chmod(bad.c_str(), 0600);
  qmapi_test::WriteFile(profile, "withfile " + fw.host() + " " + good + "\nbare " + fw.host() + "\n");
  std::map<std::string, std::string> env = {{"QMC_PROFILE", profile}, {"QMC_PASSWORD", "not-it"}};

  // The profile's file beats the environment; --password-file beats both.
  Result profiled = RunQmc({"--host", "withfile", "info"}, env);
  EXPECT_EQ(profiled.status, 0) << Describe(profiled);
  EXPECT_EQ(profiled.err, "");
  EXPECT_EQ(RunQmc({"--host", "withfile", "--password-file", bad, "info"}, env).status, 4);
  EXPECT_EQ(RunQmc({"--host", "bare", "info"}, env).status, 4);
  env["QMC_PASSWORD"] = "secret-1";
  EXPECT_EQ(RunQmc({"--host", "bare", "info"}, env).status, 0);
}

#if !defined(_WIN32)
// Permission bits are a POSIX matter; on Windows a file's access list
// decides who reads it.
TEST(QmcPasswords, FileOpenToOthersBringsAWarningPosix) {
  Firewall fw("secret-1");
  std::string dir = qmapi_test::MakeTempDir("pw");
  std::string good = dir + "/good", profile = dir + "/hosts";
  qmapi_test::WriteFile(good, "secret-1\n");
  chmod(good.c_str(), 0644);
  qmapi_test::WriteFile(profile, "withfile " + fw.host() + " " + good + "\n");
  Result open = RunQmc({"--host", "withfile", "info"}, {{"QMC_PROFILE", profile}});
  EXPECT_EQ(open.status, 0) << Describe(open);
  EXPECT_NE(open.err.find("warning"), std::string::npos) << open.err;
  EXPECT_NE(open.err.find("chmod 600 " + good), std::string::npos) << open.err;
}
#endif

TEST(QmcFleetPull, EachFirewallGetsItsOwnFile) {
  Firewall a("pw"), b("pw");
  qmapi_test::WriteFile(a.root() + "/rules.conf", "from a");
  qmapi_test::WriteFile(b.root() + "/rules.conf", "from b");
  std::map<std::string, std::string> env = {{"QMC_PASSWORD", "pw"}};
  std::vector<std::string> both = {"--host", a.host(), "--host", b.host()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = both;
    args.insert(args.end(), more.begin(), more.end());
    return RunQmc(args, env);
  };

  std::string dir = qmapi_test::MakeTempDir("fleet");
  Result into = with({"pull", "rules.conf", dir});
  ASSERT_EQ(into.status, 0) << Describe(into);
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/" + a.host() + "/rules.conf"), "from a");
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/" + b.host() + "/rules.conf"), "from b");

  Result named = with({"pull", "rules.conf", dir + "/{host}.conf"});
  ASSERT_EQ(named.status, 0) << Describe(named);
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/" + a.host() + ".conf"), "from a");
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/" + b.host() + ".conf"), "from b");

  // One plain file for two firewalls: refused before anything is copied.
  Result plain = with({"pull", "rules.conf", dir + "/one.conf"});
  EXPECT_EQ(plain.status, 2) << Describe(plain);
  EXPECT_NE(plain.err.find("{host}"), std::string::npos) << plain.err;
  EXPECT_FALSE(Exists(dir + "/one.conf"));
  EXPECT_EQ(a.server().ConnectionCount() + b.server().ConnectionCount(), 4u);
}

class QmcFileWork : public ::testing::Test {
 protected:
  Result Qmc(const std::vector<std::string>& args) { return RunOn(fw, args); }
  std::string Remote(const std::string& name) { return fw.root() + "/" + name; }
  Firewall fw;
};

TEST_F(QmcFileWork, TreesAndSeveralFiles) {
  std::string local = qmapi_test::MakeTempDir("tree") + "/conf.d";
  mkdir(local.c_str(), 0755);
  mkdir((local + "/sub").c_str(), 0755);
  mkdir((local + "/empty").c_str(), 0755);
  qmapi_test::WriteFile(local + "/a.conf", "alpha");
  qmapi_test::WriteFile(local + "/sub/b.conf", std::string(20000, 'b'));

  mkdir(Remote("etc").c_str(), 0755);
  Result push = Qmc({"--progress", "push", "-r", local, "etc"});
  ASSERT_EQ(push.status, 0) << Describe(push);
  EXPECT_EQ(qmapi_test::ReadFile(Remote("etc/conf.d/a.conf")), "alpha");
  EXPECT_EQ(qmapi_test::ReadFile(Remote("etc/conf.d/sub/b.conf")), std::string(20000, 'b'));
  EXPECT_TRUE(Exists(Remote("etc/conf.d/empty")));
  // One bar for the tree, reaching the sum of the sizes.
  EXPECT_NE(push.err.find("100%"), std::string::npos) << push.err;
  EXPECT_EQ(push.err.find("a.conf"), std::string::npos) << push.err;

  std::string back = qmapi_test::MakeTempDir("back");
  Result pull = Qmc({"pull", "-r", "etc/conf.d", back});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_EQ(qmapi_test::ReadFile(back + "/conf.d/a.conf"), "alpha");
  EXPECT_EQ(qmapi_test::ReadFile(back + "/conf.d/sub/b.conf"), std::string(20000, 'b'));
  EXPECT_TRUE(Exists(back + "/conf.d/empty"));
  Result no_r = Qmc({"pull", "etc/conf.d", back});
  EXPECT_EQ(no_r.status, 1) << Describe(no_r);
  EXPECT_NE(no_r.err.find("pull -r"), std::string::npos);

  // Several files into one remote directory, which must be one.
  Result several = Qmc({"push", local + "/a.conf", local + "/sub/b.conf", "etc"});
  ASSERT_EQ(several.status, 0) << Describe(several);
  EXPECT_EQ(qmapi_test::ReadFile(Remote("etc/a.conf")), "alpha");
  EXPECT_TRUE(Exists(Remote("etc/b.conf")));
  Result not_dir = Qmc({"push", local + "/a.conf", local + "/sub/b.conf", "etc/a.conf"});
  EXPECT_EQ(not_dir.status, 1) << Describe(not_dir);
  EXPECT_NE(not_dir.err.find("Not a directory"), std::string::npos) << not_dir.err;
}

TEST_F(QmcFileWork, MkdirParentsAndRmForce) {
  for (int round = 0; round < 2; ++round) {
    Result r = Qmc({"mkdir", "-p", "x/y/z", "abs/one/"});
    EXPECT_EQ(r.status, 0) << Describe(r);
  }
  EXPECT_TRUE(Exists(Remote("x/y/z")));
  EXPECT_TRUE(Exists(Remote("abs/one")));
  EXPECT_EQ(Qmc({"mkdir", "x/y/z"}).status, 1);
  qmapi_test::WriteFile(Remote("file"), "f");
  Result through_file = Qmc({"mkdir", "-p", "file/below"});
  EXPECT_EQ(through_file.status, 1) << Describe(through_file);
  EXPECT_NE(through_file.err.find("Not a directory"), std::string::npos);

  Result force = Qmc({"rm", "-f", "file", "not-there"});
  EXPECT_EQ(force.status, 0) << Describe(force);
  EXPECT_FALSE(Exists(Remote("file")));
  EXPECT_EQ(Qmc({"rm", "not-there"}).status, 1);
}

TEST_F(QmcFileWork, LockTakeAndMissingLogSayWhatHappened) {
  Result take = Qmc({"lock", "take"});
  EXPECT_EQ(take.status, 0) << Describe(take);
  EXPECT_NE(take.out.find("now held by"), std::string::npos) << take.out;

  const auto& layout = fw.server().layout();
  ASSERT_EQ(unlink((layout.log + "/logfile").c_str()), 0);
  Result log = Qmc({"log", "show"});
  EXPECT_EQ(log.status, 1) << Describe(log);
  EXPECT_NE(log.err.find("--file"), std::string::npos) << log.err;
  EXPECT_NE(log.err.find("/logfile, "), std::string::npos) << log.err;
}

}  // namespace

namespace {

// The names below a directory, recursively, as "a/b".
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = rel.empty() ? n : rel + "/" + n;
      out.push_back(child);
      struct stat st;
      if (stat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(root, child, out);
    }
    closedir(d);
  }
}

TEST(QmcWindows, ExecOutputAndTouchOnAWindowsFirewall) {
  qmsim::Options nt;
  nt.personality = qmsim::Personality::WindowsNT;
  Firewall fw("pw", nt);
  std::vector<std::string> before;
  Walk(fw.root(), "", before);

  Result out = RunOn(fw, {"exec", "-o", "--", "cmd", "/c", "echo", "hello", "from", "nt"});
  EXPECT_EQ(out.status, 0) << Describe(out);
  EXPECT_NE(out.out.find("hello from nt"), std::string::npos) << out.out;

  Result touch = RunOn(fw, {"touch", "fresh.txt"});
  EXPECT_EQ(touch.status, 0) << Describe(touch);
  EXPECT_TRUE(Exists(fw.root() + "/fresh.txt"));

  // Nothing else stays behind: no "&1", no scratch file of the capture.
  std::vector<std::string> after;
  Walk(fw.root(), "", after);
  std::vector<std::string> added;
  for (const auto& n : after) {
    if (std::find(before.begin(), before.end(), n) == before.end() && n != "fresh.txt") added.push_back(n);
  }
  // The description's version output stays, as it always did; anything
  // else is a stray file.
  added.erase(std::remove_if(added.begin(), added.end(),
                             [](const std::string& n) { return n == "fw/state/version.out"; }),
              added.end());
  EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
}

}  // namespace
