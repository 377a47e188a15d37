// qmc's segmented copies: push and pull over several connections keep every
// byte, an interrupted pull continues with -C, and the options that do not
// go together are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testenv.h"
#include "qmc_run.h"

namespace {

using qmc_test::Firewall;
using qmc_test::Result;

std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

TEST(QmcSegmented, PushAndPullOverSegments) {
  Firewall fw;
  const std::string data = qmapi_test::RandomBytes(900 * 1024 + 3, 5);
  const std::string dir = qmapi_test::MakeTempDir("seg");
  qmapi_test::WriteFile(dir + "/src.bin", data);

  Result push = qmc_test::RunOn(
      fw, {"push", "--segments", "3", "--block-size", "8192", dir + "/src.bin", "copy.bin"});
  ASSERT_EQ(push.status, 0) << Describe(push);
  EXPECT_TRUE(qmapi_test::ReadFile(fw.root() + "/copy.bin") == data);

  // -C with nothing to continue starts afresh.
  Result pull = qmc_test::RunOn(
      fw, {"--progress", "pull", "--segments", "2", "-C", "copy.bin", dir + "/back.bin"});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_TRUE(qmapi_test::ReadFile(dir + "/back.bin") == data);
  EXPECT_NE(pull.err.find("100%"), std::string::npos) << pull.err;

  struct Case {
    std::vector<std::string> args;
  } refused[] = {{{"push", "--text", "--segments", "2", dir + "/src.bin", "x"}},
                 {{"push", "--inplace", "-C", dir + "/src.bin", "x"}},
                 {{"pull", "--segments", "17", "copy.bin", dir + "/x"}},
                 {{"pull", "--block-size", "100", "copy.bin", dir + "/x"}}};
  for (const Case& c : refused) {
    Result r = qmc_test::RunOn(fw, c.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
  }
}

// Ctrl-C in the middle of a pull over a slow link ends qmc at once and
// keeps the part that arrived; -C then completes it.
TEST(QmcSegmented, InterruptedPullContinues) {
  qmsim::Options slow;
  slow.link.latency_ms = 20;
  Firewall fw("correct horse", slow);
  const std::string data = qmapi_test::RandomBytes(4 * 1024 * 1024, 9);
  qmapi_test::WriteFile(fw.root() + "/big.bin", data);
  const std::string dir = qmapi_test::MakeTempDir("cont");
  const std::string dest = dir + "/big.bin";

  qmc_test::Background run(qmc_test::ArgsFor(fw, {"pull", "--segments", "2", "big.bin", dest}), {});
  // Interrupted once data has arrived (the partial copy grows).
  const std::string part = dir + "/.big.bin.qmpart";
  struct stat st {};
  for (int i = 0; i < 2000 && !(stat(part.c_str(), &st) == 0 && st.st_size > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto sent = std::chrono::steady_clock::now();
  Result r = run.Stop(SIGINT, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  ASSERT_EQ(r.status, 130) << Describe(r);
  EXPECT_NE(stat(dest.c_str(), &st), 0);
  ASSERT_EQ(stat(part.c_str(), &st), 0);

  Result again = qmc_test::RunOn(fw, {"pull", "--segments", "2", "-C", "big.bin", dest});
  ASSERT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(qmapi_test::ReadFile(dest) == data);
  EXPECT_NE(stat(part.c_str(), &st), 0);
}

}  // namespace
