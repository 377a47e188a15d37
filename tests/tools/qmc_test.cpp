// The qmc program end to end: options and help, connection failures, the
// file commands, JSON output and fleets, each against emulated firewalls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testenv.h"
#include "qmapi/version.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;
using qmc_test::RunQmc;

namespace {

// The line of a fleet's text output that belongs to `host`, without the
// prefix.
std::string LineOf(const std::string& out, const std::string& host) {
  size_t at = out.find(host + ":");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  std::string line = out.substr(at + host.size() + 1, end - at - host.size() - 1);
  return line.substr(line.find_first_not_of(' '));
}

// A UTF-8 name as the C++ streams take it (Windows' narrow names are in
// the ANSI code page).
std::filesystem::path U8(const std::string& path) {
  // Copying the bytes into a u8string makes std::filesystem::path read them as UTF-8 on every
  // platform, rather than in the narrow encoding.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// Reads the whole file in binary mode through the UTF-8 path, so the bytes compare exactly on any
// system.
std::string ReadU8(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Packs the exit status and both streams into one message, so a failed assertion shows everything
// qmc printed.
std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Each test gets its own emulated firewall. Local maps a remote name to its place under the
// firewall's root on this machine, so tests can prepare and check remote files without going
// through qmc.
class QmcFiles : public ::testing::Test {
 protected:
  // Runs a command against the emulated firewall.
  Result Qmc(const std::vector<std::string>& args, const std::string& input = "") {
    // `input` becomes qmc's standard input; the default is empty input.
    return qmc_test::RunOn(fw, args, input);
  }
  std::string Local(const std::string& name) { return fw.root() + "/" + name; }

  // Built with the fixture, so no two tests share remote files.
  Firewall fw;
};

// Help, version and per-command help exit 0; every usage error below exits 2.
TEST(QmcUsage, HelpVersionAndUsageErrors) {
  Result help = RunQmc({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"info", "push", "pull", "--password-file", "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  Result version = RunQmc({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qmc " QMAPI_VERSION "\n");

  Result ls_help = RunQmc({"ls", "--help"});
  EXPECT_EQ(ls_help.status, 0);
  EXPECT_NE(ls_help.out.find("--long"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* message;
    const char* absent = nullptr;
  } cases[] = {
      {{}, "usage: qmc"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--host", "x", "ls", "--bogus"}, "unknown option --bogus"},
      {{"--host", "x", "cp", "one"}, "missing operand"},
      {{"--host", "x", "--port", "70000", "info"}, "bad port"},
      {{"info"}, "no firewall named"},
      {{"--host", "x", "--jobs", "0", "info"}, "--jobs"},
  };
  // Each case must exit 2 and name its problem on standard error; `absent` is not checked here.
  for (const auto& c : cases) {
    Result r = RunQmc(c.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
  }
}

TEST(QmcUsage, PasswordNeverFromArgumentsAndNeverPrinted) {
  Firewall fw("pa55-word");
  // Without a terminal and without a password source, qmc does not guess.
  Result none = RunQmc({"--host", fw.host(), "info"});
  // With no password source, qmc stops with a usage error (2), not an authentication failure (4).
  EXPECT_EQ(none.status, 2) << Describe(none);
  EXPECT_NE(none.err.find("no password"), std::string::npos);

  // The second argument of RunQmc is the environment; QMC_PASSWORD supplies the password.
  Result env = RunQmc({"--host", fw.host(), "info"}, {{"QMC_PASSWORD", "pa55-word"}});
  EXPECT_EQ(env.status, 0) << Describe(env);
  EXPECT_EQ(env.out.find("pa55-word"), std::string::npos);

  Result wrong = RunQmc({"--host", fw.host(), "info"}, {{"QMC_PASSWORD", "not-it"}});
  // A wrong password exits 4, and the message names the host but never echoes the password.
  EXPECT_EQ(wrong.status, 4) << Describe(wrong);
  EXPECT_NE(wrong.err.find(fw.host()), std::string::npos);
  EXPECT_NE(wrong.err.find("authentication failed"), std::string::npos);
  EXPECT_EQ(wrong.err.find("not-it"), std::string::npos);
}

TEST(QmcUsage, UnreachableFirewallIsAConnectionFailure) {
  // Nothing listens on ClosedPort(), so this is a connection failure, exit 3, distinct from 2 and
  // 4.
  std::string host = "127.0.0.1:" + std::to_string(qmc_test::ClosedPort());
  Result r = RunQmc({"--host", host, "info"}, {{"QMC_PASSWORD", "x"}});
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find(host), std::string::npos);
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

TEST(QmcUsage, ProfileNamesFirewalls) {
  Firewall fw;
  std::string profile = qmapi_test::MakeTempDir("profile") + "/hosts";
  // A profile line holds a name, a host and a password file separated by blanks; lines starting
  // with '#' are skipped.
  qmapi_test::WriteFile(profile, "# test firewalls\nedge  " + fw.host() + "  " +
                                     fw.password_file() + "\n");
  // QMC_PROFILE points qmc at the profile. "edge" resolves through it, and the JSON reports the
  // name as the host together with the firewall's real port.
  Result r = RunQmc({"--host", "edge", "--json", "info"}, {{"QMC_PROFILE", profile}});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(HasField(r.out, "host", "\"edge\"")) << r.out;
  EXPECT_TRUE(HasField(r.out, "port", std::to_string(fw.port()))) << r.out;

  // A line with only a name is refused with exit 2, and the error points at the file and line
  // (":1").
  qmapi_test::WriteFile(profile, "edge\n");
  Result bad = RunQmc({"--host", "edge", "info"}, {{"QMC_PROFILE", profile}});
  EXPECT_EQ(bad.status, 2) << Describe(bad);
  EXPECT_NE(bad.err.find(profile + ":1"), std::string::npos) << bad.err;
}

TEST_F(QmcFiles, InfoInTextAndJson) {
  Result text = Qmc({"info"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  EXPECT_NE(text.out.find("system       unix"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("state        connected"), std::string::npos) << text.out;

  Result json = Qmc({"--json", "info"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_TRUE(HasField(json.out, "system", "\"unix\"")) << json.out;
  EXPECT_TRUE(HasField(json.out, "state", "3")) << json.out;
  // Only the field's presence and boolean form are checked; either value passes.
  EXPECT_TRUE(HasField(json.out, "local", "false") || HasField(json.out, "local", "true"));
}

TEST_F(QmcFiles, PushAndPullRoundTripKeepEveryByte) {
  std::string data;
  // Each byte is (i*7919) mod 256; for example, i=1 gives 7919-30*256=239. The data thus covers
  // many byte values.
  for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 7919) % 256);
  data += "\r\n\0tail";
  std::string src = qmapi_test::MakeTempDir("local") + "/blob.bin";
  qmapi_test::WriteFile(src, data);

  Result push = Qmc({"push", src, "blob.bin"});
  ASSERT_EQ(push.status, 0) << Describe(push);
  // A text push reports the byte count on standard output.
  EXPECT_NE(push.out.find(std::to_string(data.size()) + " bytes"), std::string::npos) << push.out;
  // Piped: no progress bar.
  EXPECT_EQ(push.err.find('['), std::string::npos) << push.err;
  EXPECT_EQ(qmapi_test::ReadFile(Local("blob.bin")), data);

  std::string back = src + ".back";
  // With --json the count comes back as the "bytes" field.
  Result pull = Qmc({"--json", "pull", "blob.bin", back});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_TRUE(HasField(pull.out, "bytes", std::to_string(data.size()))) << pull.out;
  EXPECT_EQ(qmapi_test::ReadFile(back), data);

  // Into a directory under the remote name, and to standard output.
  std::string dir = qmapi_test::MakeTempDir("into");
  // -q silences the report; a directory as target takes the remote file's name.
  ASSERT_EQ(Qmc({"-q", "pull", "blob.bin", dir}).status, 0);
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/blob.bin"), data);
  // "-" as the target sends the file's bytes to standard output.
  Result cat = Qmc({"pull", "blob.bin", "-"});
  EXPECT_EQ(cat.out, data);

  // A progress bar only when asked for or on a terminal.
  Result bar = Qmc({"--progress", "push", src, "again.bin"});
  ASSERT_EQ(bar.status, 0) << Describe(bar);
  // --progress forces the bar even though stderr is a pipe, and a finished copy shows "100%".
  EXPECT_NE(bar.err.find("100%"), std::string::npos) << bar.err;

  // A failed pull leaves no local file behind.
  std::string missing = dir + "/missing.bin";
  // A failed file operation exits 1, and the error names the remote path.
  Result fail = Qmc({"pull", "no-such-file", missing});
  EXPECT_EQ(fail.status, 1) << Describe(fail);
  EXPECT_NE(fail.err.find("no-such-file"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST_F(QmcFiles, ListStatAndCat) {
  qmapi_test::WriteFile(Local("notes.txt"), "first line\nsecond line\n");
  mkdir(Local("sub").c_str(), 0755);
  qmapi_test::WriteFile(Local("sub/a.log"), "a");
  qmapi_test::WriteFile(Local("sub/b.log"), "bb");
  qmapi_test::WriteFile(Local("sub/c.txt"), "ccc");

  // Plain ls prints bare names, one per line, with no prefix.
  Result ls = Qmc({"ls", "sub"});
  ASSERT_EQ(ls.status, 0) << Describe(ls);
  EXPECT_EQ(ls.out, "a.log\nb.log\nc.txt\n");

  // The pattern is passed to qmc unexpanded and matched on the firewall: it selects a.log and
  // b.log but not c.txt.
  Result glob = Qmc({"--json", "ls", "-l", "sub/*.log"});
  ASSERT_EQ(glob.status, 0) << Describe(glob);
  EXPECT_TRUE(HasField(glob.out, "name", "\"b.log\"")) << glob.out;
  EXPECT_TRUE(HasField(glob.out, "size", "2")) << glob.out;
  EXPECT_EQ(glob.out.find("c.txt"), std::string::npos);

  // stat with several paths gives a JSON array. "first line\n" (11) plus "second line\n" (12)
  // gives notes.txt's size of 23.
  Result st = Qmc({"--json", "stat", "notes.txt", "sub"});
  ASSERT_EQ(st.status, 0) << Describe(st);
  EXPECT_EQ(st.out.front(), '[');
  EXPECT_TRUE(HasField(st.out, "type", "\"directory\"")) << st.out;
  EXPECT_TRUE(HasField(st.out, "size", "23")) << st.out;

  Result cat = Qmc({"cat", "notes.txt"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "first line\nsecond line\n");

  // One missing path makes the status 1, yet the path that exists is still reported on stdout.
  Result missing = Qmc({"stat", "notes.txt", "nothing-here"});
  EXPECT_EQ(missing.status, 1) << Describe(missing);
  EXPECT_NE(missing.out.find("notes.txt"), std::string::npos);
  EXPECT_NE(missing.err.find("nothing-here: No such file or directory"), std::string::npos)
      << missing.err;
}

// Names beyond ASCII, typed on the command line and stored on either side,
// arrive as the same UTF-8 names.
TEST_F(QmcFiles, NamesBeyondAsciiOnBothSides) {
  const std::string remote = "gr\xc3\xbc\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac.txt";  // grüße-日本.txt
  // Created directly in the firewall's root under its UTF-8 bytes, outside qmc.
  std::ofstream(U8(Local(remote)), std::ios::binary) << "remote bytes";
  const std::string dir = qmapi_test::MakeTempDir("utf8");
  const std::string name = "\xc3\xbc" "ber-\xe6\x97\xa5\xe6\x9c\xac.bin";  // über-日本.bin
  const std::string local = dir + "/" + name;

  Result pull = Qmc({"pull", remote, local});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_EQ(ReadU8(local), "remote bytes");
  // The pulled local file goes back under a new remote name, so both directions are covered.
  Result push = Qmc({"push", local, "copy-" + remote});
  ASSERT_EQ(push.status, 0) << Describe(push);
  EXPECT_EQ(ReadU8(Local("copy-" + remote)), "remote bytes");

  Result ls = Qmc({"ls", "."});
  EXPECT_NE(ls.out.find(remote + "\n"), std::string::npos) << ls.out;
  // A local tree read by name.
  Result tree = Qmc({"push", "-r", dir, "."});
  ASSERT_EQ(tree.status, 0) << Describe(tree);
  // push -r into "." makes a remote directory named after the local tree's last path component.
  std::string below = dir.substr(dir.rfind('/') + 1);
  EXPECT_EQ(ReadU8(Local(below + "/" + name)), "remote bytes");
}

TEST_F(QmcFiles, ChangesAreCheckedOnTheFirewall) {
  qmapi_test::WriteFile(Local("keep.txt"), "keep");
  // Names with blanks and shell characters stay one file.
  ASSERT_EQ(Qmc({"mkdir", "dir with blanks"}).status, 0);
  // The name contains "$(x);y" and must arrive literally, with no shell expansion on the firewall.
  EXPECT_EQ(Qmc({"cp", "keep.txt", "dir with blanks/$(x);y.txt"}).status, 0);
  EXPECT_EQ(qmapi_test::ReadFile(Local("dir with blanks/$(x);y.txt")), "keep");
  // rename keeps the file in its directory, while mv below takes a full target path.
  EXPECT_EQ(Qmc({"rename", "dir with blanks/$(x);y.txt", "z.txt"}).status, 0);
  EXPECT_EQ(qmapi_test::ReadFile(Local("dir with blanks/z.txt")), "keep");
  EXPECT_EQ(Qmc({"mv", "dir with blanks/z.txt", "moved.txt"}).status, 0);
  EXPECT_EQ(qmapi_test::ReadFile(Local("moved.txt")), "keep");
  // touch on a new name creates an empty file.
  EXPECT_EQ(Qmc({"touch", "new.txt"}).status, 0);
  EXPECT_EQ(qmapi_test::ReadFile(Local("new.txt")), "");
  EXPECT_EQ(Qmc({"rm", "moved.txt"}).status, 0);
  struct stat st;
  EXPECT_NE(stat(Local("moved.txt").c_str(), &st), 0);

  // Commands that run but do not do their work are failures.
  struct Case {
    std::vector<std::string> args;
    const char* message;
    // Text that must not appear on standard error; nullptr skips that check.
    const char* absent = nullptr;
  } cases[] = {
      {{"rm", "not-there"}, "not-there: No such file or directory"},
      {{"rm", "dir with blanks"}, "is a directory"},
      {{"mkdir", "keep.txt"}, "keep.txt: File exists"},
      {{"cp", "not-there", "x"}, "not-there: No such file or directory"},
      {{"rmdir", "keep.txt"}, "Not a directory"},
      // The library's own reading of a failed command.
      {{"mkdir", "none/x"}, "cannot create none/x: No such file or directory"},
      {{"touch", "none/x"}, "cannot touch none/x: No such file or directory"},
      // Nothing explains this one: no error text follows the name.
      {{"cp", "keep.txt", "none/x"}, "cannot copy keep.txt to none/x", "none/x:"},
  };
  // The file makes "dir with blanks" non-empty, which the rmdir after the loop relies on.
  qmapi_test::WriteFile(Local("dir with blanks/inner"), "x");
  // Every case must exit 1 with its message, and without the `absent` text where one is given.
  for (const auto& c : cases) {
    Result r = Qmc(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Describe(r);
    if (c.absent != nullptr) {
      EXPECT_EQ(r.err.find(c.absent), std::string::npos) << Describe(r);
    }
  }
  // rmdir on a directory that still holds a file fails as "not empty".
  Result full = Qmc({"rmdir", "dir with blanks"});
  EXPECT_EQ(full.status, 1) << Describe(full);
  EXPECT_NE(full.err.find("not empty"), std::string::npos) << full.err;

  // touch accepts several paths, and the JSON output names each one.
  Result json = Qmc({"--json", "touch", "t1", "t2"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(HasField(json.out, "path", "\"t2\"")) << json.out;
}

TEST_F(QmcFiles, RecursiveRemovalWantsConfirmation) {
  mkdir(Local("tree").c_str(), 0755);
  mkdir(Local("tree/deeper").c_str(), 0755);
  qmapi_test::WriteFile(Local("tree/deeper/f"), "f");

  // No terminal and no --yes: nothing happens.
  Result refused = Qmc({"rm", "-r", "tree"}, "y\n");
  // stdin holds "y", but it is not a terminal, so the answer is not read: exit 2 with a hint about
  // --yes, and the tree is untouched.
  EXPECT_EQ(refused.status, 2) << Describe(refused);
  EXPECT_NE(refused.err.find("--yes"), std::string::npos);
  struct stat st;
  EXPECT_EQ(stat(Local("tree/deeper/f").c_str(), &st), 0);

  // Recursive removal of "/" is refused as a usage error.
  EXPECT_EQ(Qmc({"rm", "-r", "/"}).status, 2);

  // --yes skips the question, and rmdir -r removes the whole tree.
  Result done = Qmc({"--yes", "rmdir", "-r", "tree"});
  EXPECT_EQ(done.status, 0) << Describe(done);
  EXPECT_NE(stat(Local("tree").c_str(), &st), 0);
}

TEST_F(QmcFiles, ExecShowsResultAndOutput) {
  // The remote command's result becomes qmc's own exit status and is also printed.
  Result plain = Qmc({"exec", "exit", "3"});
  EXPECT_EQ(plain.status, 3) << Describe(plain);
  EXPECT_EQ(plain.out, "result: 3\n");

  // -o captures the command's output; "--" ends qmc's options, so the words after it belong to the
  // command.
  Result out = Qmc({"--json", "exec", "-o", "--", "echo", "hello", "world"});
  EXPECT_EQ(out.status, 0) << Describe(out);
#if defined(_WIN32)
  // The emulator runs commands in cmd.exe, whose lines end in CR LF.
  EXPECT_TRUE(HasField(out.out, "output", "\"hello world\\r\\n\"")) << out.out;
#else
  // The JSON string escapes the newline as \n.
  EXPECT_TRUE(HasField(out.out, "output", "\"hello world\\n\"")) << out.out;
#endif
  EXPECT_TRUE(HasField(out.out, "result", "0")) << out.out;
}

TEST(QmcFleet, ThreeFirewallsOneDown) {
  // Both firewalls share one password, so a single QMC_PASSWORD serves the fleet.
  Firewall a("fleet-pw"), b("fleet-pw");
  std::string down = "127.0.0.1:" + std::to_string(qmc_test::ClosedPort());
  std::string dir = qmapi_test::MakeTempDir("fleet");
  // One host per line; a '#' after blanks starts a comment that is ignored.
  qmapi_test::WriteFile(dir + "/hosts", a.host() + "\n" + b.host() + "  # second\n" + down + "\n");
  qmapi_test::WriteFile(a.root() + "/marker", "a");
  qmapi_test::WriteFile(b.root() + "/marker", "b");
  std::map<std::string, std::string> env = {{"QMC_PASSWORD", "fleet-pw"}};

  // --jobs 2 runs two hosts at a time. One unreachable host makes the status 5, while the others
  // still print their lines prefixed by "host:".
  Result text = RunQmc({"--hosts", dir + "/hosts", "--jobs", "2", "cat", "marker"}, env);
  EXPECT_EQ(text.status, 5) << Describe(text);
  EXPECT_EQ(LineOf(text.out, a.host()), "a") << text.out;
  EXPECT_EQ(LineOf(text.out, b.host()), "b") << text.out;
  EXPECT_NE(text.err.find(down), std::string::npos) << text.err;

  // In JSON, results are keyed by host: a stat array for each reachable host, and an error object
  // of kind "connection" for the one that is down.
  Result json = RunQmc({"--hosts", dir + "/hosts", "--json", "stat", "marker"}, env);
  EXPECT_EQ(json.status, 5) << Describe(json);
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_NE(json.out.find("\"" + a.host() + "\":[{"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"" + down + "\":{\"error\":{\"kind\":\"connection\""),
            std::string::npos)
      << json.out;

  // Every firewall up: success, in the order given.
  Result both = RunQmc({"--host", a.host(), "--host", b.host(), "cat", "marker"}, env);
  // Repeating --host also makes a fleet; with every host up, the status is 0.
  EXPECT_EQ(both.status, 0) << Describe(both);

  // The list read from standard input, with the line ends of either system.
  Result piped = RunQmc({"--hosts", "-", "cat", "marker"}, env, a.host() + "\r\n" + b.host() + "\n");
  // "--hosts -" reads the list from standard input, and CR LF and LF line ends both work.
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_EQ(LineOf(piped.out, a.host()), "a") << piped.out;
  EXPECT_EQ(LineOf(piped.out, b.host()), "b") << piped.out;
}

}  // namespace
