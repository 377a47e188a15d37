// The object's own time-outs, Disconnect and Cancel against a firewall that
// falls silent: every wait ends within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs f, which must raise, and returns the exception with the errno and
// the time it took.
struct Outcome {
  unsigned long code = 0;
  int err = 0;
  Clock::duration took{};
};
template <typename F>
Outcome Raising(F f) {
  Outcome o;
  auto start = Clock::now();
  try {
    f();
    ADD_FAILURE() << "no QVException";
  } catch (const QVException& e) {
    o.code = e.Code();
  }
  o.err = errno;
  o.took = Clock::now() - start;
  return o;
}

class BoundsTest : public AdminTest {
 protected:
  // Reconnects to an emulator that answers what connecting needs and then
  // nothing more, keeping the connection open.
  void ConnectThenSilence() {
    qmsim::Options o = OptionsFor(GetParam());
    o.scenario.silent_after_requests = static_cast<int>(AllRequests());
    StartAndConnect(o);
  }
};

TEST_P(BoundsTest, ConnectTimeOutBoundsTheWholeHandshake) {
  // The configured defaults would wait far longer.
  qmapi_test::WriteTestConfig("qmgmt.timeout = 60\nqmgmt.connect_timeout = 60\n");
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.silence = true;
  qmapi_test::Emulator silent(o);
  FirewallAdmin other;
  other.SetTimeouts(1, 60);
  Outcome r = Raising([&] { other.Connect("127.0.0.1", silent.password(), silent.port()); });
  EXPECT_EQ(r.code, 18001u);
  EXPECT_EQ(r.err, ETIMEDOUT);
  EXPECT_EQ(other.GetState(), QMAPI::not_responding);
  EXPECT_GE(r.took, milliseconds(900));
  EXPECT_LT(r.took, milliseconds(2500));
}

TEST_P(BoundsTest, RequestTimeOutBoundsEachReply) {
  qmapi_test::WriteTestConfig("qmgmt.timeout = 60\n");
  admin_.SetTimeouts(0, 1);
  ConnectThenSilence();
  struct stat st {};
  Outcome r = Raising([&] { admin_.FStat(Remote("version.out"), st); });
  EXPECT_EQ(r.code, 18001u);
  EXPECT_EQ(r.err, ETIMEDOUT);
  EXPECT_EQ(admin_.GetState(), QMAPI::not_responding);
  EXPECT_GE(r.took, milliseconds(900));
  EXPECT_LT(r.took, milliseconds(2500));
  // The connection stays unusable: a later request fails at once.
  r = Raising([&] { admin_.FExists(Remote("version.out")); });
  EXPECT_EQ(r.code, 18001u);
  EXPECT_LT(r.took, milliseconds(200));
}

TEST_P(BoundsTest, DisconnectWakesASilentProbe) {
  admin_.SetTimeouts(0, 60);
  ConnectThenSilence();
  uint64_t probes = Requests('K');
  ASSERT_TRUE(admin_.SetKeepalive(1));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Requests('K') == probes && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_GT(Requests('K'), probes) << "the monitor never probed";
  auto start = Clock::now();
  EXPECT_TRUE(admin_.Disconnect());
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);
}

TEST_P(BoundsTest, CancelEndsAWaitingRequestAndAConnect) {
  admin_.SetTimeouts(60, 60);
  ConnectThenSilence();
  auto cancel = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(300));
    admin_.Cancel();
  });
  struct stat st {};
  Outcome r = Raising([&] { admin_.FStat(Remote("version.out"), st); });
  cancel.get();
  EXPECT_EQ(r.code, 18000u);
  EXPECT_EQ(r.err, ECANCELED);
  EXPECT_LT(r.took, milliseconds(1500));
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
  // Later requests fail at once, the same way.
  r = Raising([&] { admin_.FStat(Remote("version.out"), st); });
  EXPECT_EQ(r.err, ECANCELED);
  EXPECT_LT(r.took, milliseconds(200));

  // Disconnect clears the cancellation; a cancelled Connect ends early too.
  EXPECT_TRUE(admin_.Disconnect());
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.silence = true;
  qmapi_test::Emulator silent(o);
  cancel = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(300));
    admin_.Cancel();
  });
  r = Raising([&] { admin_.Connect("127.0.0.1", silent.password(), silent.port()); });
  cancel.get();
  EXPECT_EQ(r.code, 18000u);
  EXPECT_EQ(r.err, ECANCELED);
  EXPECT_LT(r.took, milliseconds(1500));
  EXPECT_TRUE(admin_.Disconnect());
  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  EXPECT_TRUE(admin_.IsConnected());
}

// The whole-file copies and captured commands catch the broken connection
// themselves; a Cancel must still read as a cancel, not as a lost line.
TEST_P(BoundsTest, CancelledCopiesAndCapturedCommandsSayCancelled) {
  admin_.SetTimeouts(60, 60);
  const std::string dir = qmapi_test::MakeTempDir("cancelled");
  const std::string local = dir + "/local.txt";
  qmapi_test::WriteFile(local, "rules\n");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  std::string output;
  const Case cases[] = {
      {"FPushAtomic", [&] { return admin_.FPushAtomic(local, Remote("pushed.txt"), false); }},
      {"FPullAtomic", [&] { return admin_.FPullAtomic(Remote("version.out"), dir + "/pulled", false); }},
      {"ShellOutput", [&] { return admin_.ShellOutput("echo hello", nullptr, output); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(admin_.Disconnect());
    ConnectThenSilence();
    auto cancel = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(300));
      admin_.Cancel();
    });
    auto start = Clock::now();
    errno = 0;
    bool ok = c.call();
    int err = errno;
    cancel.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BoundsTest,
                         ::testing::Values(Variant{qmsim::Personality::Unix, Protection::Password},
                                           Variant{qmsim::Personality::Unix,
                                                   Protection::NegotiatedRc2}),
                         VariantName);

}  // namespace
}  // namespace admin_test
