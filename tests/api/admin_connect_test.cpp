// The administration object's connection cycle, states, error mapping and
// monitor thread, end to end against the emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs f and returns the exception it raised, or a default one.
template <typename F>
QVException Raised(F f) {
  try {
    f();
  } catch (const QVException& e) {
    return e;
  }
  // Reached only when f returned normally: the failure is recorded, and an exception whose numbers
  // are all 0 makes the caller's code checks fail as well.
  ADD_FAILURE() << "no QVException";
  return QVException(0, "", 0, 0, 0, 0);
}

// Adds nothing to AdminTest; as the first checks below show, each test starts with admin_
// connected to emu_.
class ConnectTest : public AdminTest {};

TEST_P(ConnectTest, ConnectAndDisconnectPassThroughTheStates) {
  EXPECT_TRUE(admin_.IsConnected());
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  // Baseline count, so that the redundant Connect below can be shown to open no second connection.
  uint64_t connections = emu_->server().ConnectionCount();

  // Connected already: nothing is sent, the first connection stays.
  EXPECT_TRUE(admin_.Connect("127.0.0.1", "wrong", 1));
  EXPECT_EQ(emu_->server().ConnectionCount(), connections);

  auto start = Clock::now();
  EXPECT_TRUE(admin_.Disconnect());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(admin_.IsConnected());
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);
  // Disconnecting an object that is already disconnected still succeeds.
  EXPECT_TRUE(admin_.Disconnect());
  FirewallSystemInfo info;
  errno = 0;
  // A request on a disconnected object returns false with EINVAL rather than raising.
  EXPECT_FALSE(admin_.GetFirewallInfo(info));
  EXPECT_EQ(errno, EINVAL);

  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  EXPECT_EQ(emu_->server().ConnectionCount(), connections + 1);
}

TEST_P(ConnectTest, StateProbesAtMostOncePerPollInterval) {
  uint64_t pings = Requests('K');
  // Five quick GetState calls cost one 'K' probe: the state is reused within a poll interval
  // instead of asked for each time.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  EXPECT_EQ(Requests('K'), pings + 1);
}

TEST_P(ConnectTest, KeepaliveBounds) {
  struct Case {
    int seconds;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {361, true}, {362, false}, {-5, false}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(admin_.SetKeepalive(c.seconds), c.ok) << c.seconds;
    if (!c.ok) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST_P(ConnectTest, MonitorProbesOnScheduleAndEndsWithDisconnect) {
  ASSERT_TRUE(admin_.SetKeepalive(1));
  uint64_t before = Requests('K');
  // With a 1 second keepalive, 3.5 s should give about three probes; 2 to 5 leaves room for
  // scheduling delays.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  uint64_t probes = Requests('K') - before;
  EXPECT_GE(probes, 2u);
  EXPECT_LE(probes, 5u);
  // The loop already runs: a second one refuses to start.
  EXPECT_FALSE(admin_.Monitor());

  auto start = Clock::now();
  ASSERT_TRUE(admin_.Disconnect());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  // Disconnect must stop the monitor: no probe arrives during the 1.5 s that follow.
  uint64_t after = Requests('K');
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Requests('K'), after);
}

TEST_P(ConnectTest, BrokenConnectionMovesToLostAndShellRaises) {
  emu_->server().Stop();
  // Stopping the server breaks the line, so Shell raises code 18000, subcode 1000.
  QVException e = Raised([&] { admin_.Shell("true", nullptr); });
  EXPECT_EQ(e.Code(), 18000u);
  EXPECT_EQ(e.SubCode(), 1000u);
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
  // connection_lost still counts as connected until Disconnect is called.
  EXPECT_TRUE(admin_.IsConnected());  // until the caller disconnects
  EXPECT_TRUE(admin_.Disconnect());
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);
}

TEST_P(ConnectTest, DroppedConnectionFoundByTheMonitorWithoutRaising) {
  // Dropped a few requests after what connecting takes.
  qmsim::Options o = OptionsFor(GetParam());
  // The drop lands two requests after connecting, so the monitor's probes find it and no call of
  // the test has to raise.
  o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + 2;
  StartAndConnect(o);
  ASSERT_TRUE(admin_.SetKeepalive(1));
  // Polls for up to 10 s; the check after the loop fails if the state never left connected.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (admin_.GetState() == QMAPI::connected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
  EXPECT_TRUE(admin_.Disconnect());
}

TEST_P(ConnectTest, RefusedConnectRaisesLost) {
  uint16_t port = emu_->port();
  admin_.Disconnect();
  emu_->server().Stop();
  FirewallAdmin other;
  // Nothing listens on the saved port, so the refused Connect raises 18000 and leaves the object
  // not connected.
  QVException e = Raised([&] { other.Connect("127.0.0.1", emu_->password(), port); });
  EXPECT_EQ(e.Code(), 18000u);
  EXPECT_EQ(other.GetState(), QMAPI::connection_lost);
  EXPECT_FALSE(other.IsConnected());
}

TEST_P(ConnectTest, SilentFirewallMovesToNotResponding) {
  // One-second time-outs make the silent emulator's handshake end as code 18001, subcode 1001, in
  // state not_responding.
  qmapi_test::WriteTestConfig("qmgmt.timeout = 1\nqmgmt.connect_timeout = 1\n");
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.silence = true;
  qmapi_test::Emulator silent(o);
  FirewallAdmin other;
  QVException e = Raised([&] { other.Connect("127.0.0.1", silent.password(), silent.port()); });
  EXPECT_EQ(e.Code(), 18001u);
  EXPECT_EQ(e.SubCode(), 1001u);
  EXPECT_EQ(other.GetState(), QMAPI::not_responding);
}

TEST_P(ConnectTest, ConnectCleansUpWhenReadingTheDescriptionRaises) {
  admin_.Disconnect();
  // The description request is answered, the next one finds the
  // connection gone.
  qmsim::Options o = OptionsFor(GetParam());
  // Only the description request is answered, so Connect fails after the connection was opened and
  // must close it again.
  o.scenario.drop_after_requests = 1;
  qmapi_test::Emulator dropping(o);
  // Which exception is raised does not matter here, only the state left behind.
  Raised([&] { admin_.Connect("127.0.0.1", dropping.password(), dropping.port()); });
  EXPECT_FALSE(admin_.IsConnected());
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);

  // A later Connect really connects.
  uint64_t connections = emu_->server().ConnectionCount();
  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  EXPECT_EQ(emu_->server().ConnectionCount(), connections + 1);
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
}

TEST_P(ConnectTest, DisconnectClosesOpenFilesWithoutRaisingOnABrokenConnection) {
  // Held in a unique_ptr so that the file outlives Disconnect and is destroyed explicitly
  // afterwards.
  auto file = std::make_unique<FirewallFile>(admin_);
  ASSERT_TRUE(file->FOpen(Remote("pending.txt"), "w"));
  ASSERT_TRUE(file->FPuts("buffered, never sent"));
  emu_->server().Stop();
  // Disconnect closes the still-open file, whose buffered text can no longer be sent, without
  // raising.
  EXPECT_NO_THROW(EXPECT_TRUE(admin_.Disconnect()));
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);
  EXPECT_NO_THROW(file.reset());
}

TEST_P(ConnectTest, FileDestructorNeverRaises) {
  {
    FirewallFile file(admin_);
    ASSERT_TRUE(file.FOpen(Remote("pending.txt"), "w"));
    ASSERT_TRUE(file.FPuts("buffered"));
    emu_->server().Stop();
    // The destructor's close finds the connection broken.
  }
  // The close failure is swallowed by the destructor, but the state still records the lost
  // connection.
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
}

TEST_P(ConnectTest, ClockOffsetIsMeasuredAgainOnEveryConnect) {
  qmsim::Options o = OptionsFor(GetParam());
  o.clock_skew = 3600;  // the firewall's clock is an hour ahead
  StartAndConnect(o);
  long t = 1000000;
  // RemoteTimeToLocalTime converts in place, so t minus 1000000 is the measured offset: about
  // -3600 for a clock an hour ahead.
  admin_.RemoteTimeToLocalTime(t);
  long first = t - 1000000;
  EXPECT_NEAR(first, -3600, 3);
  ASSERT_TRUE(admin_.Disconnect());
  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  t = 1000000;
  admin_.RemoteTimeToLocalTime(t);
  // The offset is measured again on reconnect; with the same skew it lands within 2 s of the
  // first.
  EXPECT_NEAR(t - 1000000, first, 2);

  struct stat st {};
  ASSERT_TRUE(admin_.FStat(Remote("version.out"), st));
  // File times come back converted to local time, so a fresh file's mtime is near now, and
  // st_atime is expected to equal the offset measured above.
  EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(time(nullptr)), 3);
  EXPECT_EQ(st.st_atime, t - 1000000);
}

TEST_P(ConnectTest, ProcessCheckAsksThisMachine) {
  // The test's own process is alive; a far larger id is expected not to be.
  EXPECT_TRUE(admin_.IsProcessAlive(static_cast<long>(getpid())));
  EXPECT_FALSE(admin_.IsProcessAlive(0x7ffffff0L));
}

ADMIN_TEST_INSTANTIATE(ConnectTest);

}  // namespace
}  // namespace admin_test
