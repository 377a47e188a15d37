// Gateway control, the connection listing and host control, end to end
// against the emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/gw_listing.h"
#include "common/emulator.h"
#include "gateway.h"
#include "protocol/channel.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "qmsim.h"

namespace {

using qmsim::Gateway;
using qmsim::SimConnection;

uint64_t all_requests(const qmsim::Server& server) {
  uint64_t n = 0;
  for (int code = 0; code < 256; ++code) n += server.RequestCount(static_cast<char>(code));
  return n;
}

void free_list(std::list<FirewallConnection*>& list) {
  for (FirewallConnection* c : list) delete c;
  list.clear();
}

class GatewayTest : public ::testing::Test {
 protected:
  void Start(const std::string& model = "QF200",
             qmsim::Personality system = qmsim::Personality::Unix, char negotiate = 0) {
    qmsim::Options o;
    o.model = model;
    o.personality = system;
    o.negotiate = negotiate;
    emu_ = std::make_unique<qmapi_test::Emulator>(o);
    server_ = &emu_->server();
    ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  }
  void SetUp() override { Start(); }
  void TearDown() override { admin_.Disconnect(); }

  Gateway& gw() { return server_->gateway(); }
  // The client's clock offset: local time minus the firewall's.
  long Offset() {
    long t = 0;
    admin_.RemoteTimeToLocalTime(t);
    return t;
  }
  // Makes the gateway list one connection.
  SimConnection ListOne(const char* service, const char* field2, const char* field3,
                        unsigned long id, long start) {
    SimConnection c;
    c.mark = '#';
    c.service = service;
    c.field2 = field2;
    c.field3 = field3;
    c.id = id;
    c.start = start;
    gw().SetConnections({c});
    return c;
  }

  std::unique_ptr<qmapi_test::Emulator> emu_;
  qmsim::Server* server_ = nullptr;
  FirewallAdmin admin_;
};

class ApplianceTest : public GatewayTest {
 protected:
  void SetUp() override { Start("QA300"); }
};

// The control service speaks the management service's protection mode.
class NegotiatedGatewayTest : public GatewayTest {
 protected:
  void SetUp() override { Start("QF200", qmsim::Personality::Unix, 'R'); }
};

class NtGatewayTest : public GatewayTest {
 protected:
  void SetUp() override { Start("QF200", qmsim::Personality::WindowsNT); }
};

TEST_F(GatewayTest, StartWhenUpRunsNoScript) {
  EXPECT_TRUE(admin_.GatewayStart());
  EXPECT_EQ(gw().Counters().start_scripts, 0);
  EXPECT_EQ(gw().Counters().greetings, 1);
}

TEST_F(GatewayTest, StartFromDownRunsTheScriptAndProbesUntilUp) {
  gw().Stop();
  // The service answers only after the first probe has failed.
  gw().SetStartDelay(std::chrono::milliseconds(600));
  EXPECT_TRUE(admin_.GatewayStart());
  auto n = gw().Counters();
  EXPECT_EQ(n.start_scripts, 1);
  EXPECT_EQ(n.greetings, 1);
  EXPECT_TRUE(admin_.IsGatewayUp(false));
}

TEST_F(GatewayTest, StopRunsTheScriptAndLeavesItDown) {
  EXPECT_TRUE(admin_.GatewayStop());
  auto n = gw().Counters();
  EXPECT_EQ(n.stop_commands, 1);
  EXPECT_EQ(n.stop_scripts, 1);
  EXPECT_FALSE(admin_.IsGatewayUp(false));
  // Nothing answers now: nothing to stop, but the script still runs.
  EXPECT_TRUE(admin_.GatewayStop());
  EXPECT_EQ(gw().Counters().stop_commands, 1);
  EXPECT_EQ(gw().Counters().stop_scripts, 2);
}

// The stop command decides: a refusal, or on a Unix firewall a broken
// exchange, fails the stop before the script runs.
TEST_F(GatewayTest, StopFailsWhenTheServiceRefusesOrBreaksOff) {
  gw().SetStopRefused(true);
  EXPECT_FALSE(admin_.GatewayStop());
  gw().SetStopRefused(false);
  gw().SetFailingCommand('S');
  EXPECT_FALSE(admin_.GatewayStop());
  EXPECT_EQ(gw().Counters().stop_scripts, 0);
  EXPECT_TRUE(gw().IsUp());
}

TEST_F(GatewayTest, ReconfigureRunningOrStartInstead) {
  EXPECT_TRUE(admin_.GatewayReconfigure());
  EXPECT_EQ(gw().Counters().reconfigures, 1);
  EXPECT_EQ(gw().Counters().start_requests, 0);

  gw().Stop();
  EXPECT_TRUE(admin_.GatewayReconfigure());
  auto n = gw().Counters();
  EXPECT_EQ(n.reconfigures, 1);
  EXPECT_EQ(n.start_requests, 1);
  EXPECT_EQ(n.start_scripts, 0);
  EXPECT_TRUE(gw().IsUp());
}

TEST_F(GatewayTest, ListingOfOneConnection) {
  long now = static_cast<long>(std::time(nullptr));
  SimConnection c = ListOne("telnet", "10.1.2.3:1025", "192.168.9.9:23", 17, now - Offset() - 100);

  std::list<FirewallConnection*> list;
  list.push_back(new FirewallConnection);  // entries from before are kept
  EXPECT_TRUE(admin_.EnumConnections(list));
  ASSERT_EQ(list.size(), 2u);
  const FirewallConnection& got = *list.back();
  EXPECT_EQ(got.m_Service, "telnet");
  EXPECT_EQ(got.m_Field2, "10.1.2.3:1025");
  EXPECT_EQ(got.m_Field3, "192.168.9.9:23");
  EXPECT_EQ(got.m_Id, 17u);
  EXPECT_EQ(got.m_StartTime, c.start);
  EXPECT_GE(got.m_Duration, 100);
  EXPECT_LE(got.m_Duration, 102);
  EXPECT_EQ(got.GetContext(), &admin_);
  free_list(list);

  gw().SetConnections({});
  errno = EIO;
  EXPECT_FALSE(admin_.EnumConnections(list));
  EXPECT_EQ(errno, 0);  // no connection, no failure
  EXPECT_TRUE(list.empty());
}

// A listing that breaks off before its end could pass for the whole
// gateway: it fails, and nothing of it is kept.
TEST_F(GatewayTest, ListingCutBeforeItsEndFails) {
  gw().SetConnections(Gateway::SampleTable(300, 10));
  gw().SetListingCut(true);
  std::list<FirewallConnection*> list = {new FirewallConnection};
  errno = 0;
  EXPECT_FALSE(admin_.EnumConnections(list));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(list.size(), 1u);
  free_list(list);
  gw().SetListingCut(false);
  EXPECT_TRUE(admin_.EnumConnections(list));
  EXPECT_EQ(list.size(), 300u);
  free_list(list);
}

TEST_F(GatewayTest, ListingOfSeveralHundredSpansReadsExactly) {
  std::vector<SimConnection> table = Gateway::SampleTable(600, 30);
  // Odd piece sizes cut lines in the middle, so part lines must be carried
  // over from one read to the next.
  table[7].start = -5;
  table[8].id = 4294967295ul;
  gw().SetConnections(table);
  gw().SetReadChunk(777);
  uint64_t reads = server_->RequestCount('E');

  std::list<FirewallConnection*> list;
  EXPECT_TRUE(admin_.EnumConnections(list));
  ASSERT_EQ(list.size(), table.size());
  size_t i = 0;
  for (const FirewallConnection* c : list) {
    const SimConnection& want = table[i++];
    EXPECT_EQ(c->m_Service, want.service);
    EXPECT_EQ(c->m_Field2, want.field2);
    EXPECT_EQ(c->m_Field3, want.field3);
    EXPECT_EQ(c->m_Id, want.id);
    EXPECT_EQ(c->m_StartTime, want.start);
  }
  EXPECT_GT(server_->RequestCount('E') - reads, 20u);
  free_list(list);
}

// A line that does not fit the reading area is dropped; the connections
// before and after it are kept.
TEST_F(GatewayTest, OverlongLineIsDropped) {
  std::vector<SimConnection> table = Gateway::SampleTable(3, 10);
  table[1].field2.assign(5000, 'x');
  gw().SetConnections(table);
  std::list<FirewallConnection*> list;
  EXPECT_TRUE(admin_.EnumConnections(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front()->m_Id, table[0].id);
  EXPECT_EQ(list.back()->m_Id, table[2].id);
  free_list(list);
  // The control connection was closed all the same.
  EXPECT_TRUE(admin_.IsGatewayUp(false));
}

// The control service offers commands and answers only: no files, no
// shell, no information.
TEST_F(GatewayTest, ControlConnectionServesNothingElse) {
  int fd = rem_connect("127.0.0.1", server_->control_port(), emu_->password().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(server_->control_port(), static_cast<uint16_t>(emu_->port() - 2));
  const std::string marker = emu_->layout().state + "/ran";
  EXPECT_LT(rem_system(fd, ("touch " + marker).c_str()), 0);
  EXPECT_LT(rem_open(fd, marker.c_str(), REM_O_WRONLY | REM_O_CREAT, 0600), 0);
  char area[REM_SYSDESC_SIZE + 1];
  EXPECT_LT(rem_sysdesc(fd, area), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(rem_write(fd, "R\n", 2), 2);
  EXPECT_EQ(rem_read(fd, area, 16), 4);
  EXPECT_EQ(std::string(area, 4), "ROK\n");
  EXPECT_EQ(rem_disc(fd), 0);
}

TEST_F(GatewayTest, StartInTheLocalFutureLowersTheClockOffset) {
  long before = Offset();
  SimConnection c =
      ListOne("ftp", "x", "y", 3, static_cast<long>(std::time(nullptr)) - before + 30);

  std::list<FirewallConnection*> list;
  ASSERT_TRUE(admin_.EnumConnections(list));
  long after = Offset();
  EXPECT_LE(after, before - 29);
  EXPECT_GE(after, before - 30);
  EXPECT_EQ(list.front()->m_Duration, 0);
  EXPECT_EQ(list.front()->m_StartTime, c.start);
  free_list(list);

  // With the offset corrected, the same listing gives no further change.
  ASSERT_TRUE(admin_.EnumConnections(list));
  EXPECT_GE(Offset(), after - 1);
  free_list(list);
}

// A listing longer than any gateway carries fails as documented and hands
// the caller nothing; what the list held before stays.
TEST_F(GatewayTest, ListingBeyondTheCapFails) {
  gw().SetConnections(Gateway::SampleTable(kGwListingMaxConnections + 1, 10));
  std::list<FirewallConnection*> list = {new FirewallConnection};
  errno = 0;
  EXPECT_FALSE(admin_.EnumConnections(list));
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(list.size(), 1u);
  free_list(list);
  gw().SetConnections(Gateway::SampleTable(3, 10));
  EXPECT_TRUE(admin_.EnumConnections(list));
  EXPECT_EQ(list.size(), 3u);
  free_list(list);
}

// Start times no firewall lists must not move the clock offset: one of
// them would make every later time on the connection wrong.
TEST_F(GatewayTest, ImplausibleStartTimesLeaveTheClockOffset) {
  const long before = Offset();
  const long now = static_cast<long>(std::time(nullptr));
  std::vector<SimConnection> table = Gateway::SampleTable(4, 10);
  table[0].start = LONG_MIN;
  table[1].start = now + 100000000000L;
  table[2].start = LONG_MAX;
  table[3].start = -1;
  gw().SetConnections(table);
  std::list<FirewallConnection*> list;
  ASSERT_TRUE(admin_.EnumConnections(list));
  EXPECT_EQ(Offset(), before);
  ASSERT_EQ(list.size(), 4u);
  for (FirewallConnection* c : list) EXPECT_EQ(c->m_Duration, 0);
  EXPECT_EQ(list.front()->m_StartTime, LONG_MIN);
  free_list(list);
}

TEST_F(GatewayTest, KillByIdAndThroughKill) {
  std::vector<SimConnection> table = Gateway::SampleTable(4, 10);  // readmarl is id 1
  table[3].service = "tollkeep";
  gw().SetConnections(table);

  EXPECT_TRUE(admin_.GatewayKillConnection(2));
  EXPECT_FALSE(admin_.GatewayKillConnection(2));  // gone: the service refuses
  errno = 0;
  EXPECT_FALSE(admin_.GatewayKillConnection(0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(gw().Counters().kills, 1);

  std::list<FirewallConnection*> list;
  ASSERT_TRUE(admin_.EnumConnections(list));
  ASSERT_EQ(list.size(), 3u);
  uint64_t requests = all_requests(*server_);
  uint64_t connections = server_->ConnectionCount();
  for (FirewallConnection* c : list) {
    if (c->m_Service != "readmarl" && c->m_Service != "tollkeep") continue;
    errno = 0;
    EXPECT_FALSE(c->Kill()) << c->m_Service;
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(c->m_bKilled);
  }
  EXPECT_EQ(all_requests(*server_), requests);
  EXPECT_EQ(server_->ConnectionCount(), connections);

  FirewallConnection* other = *std::next(list.begin());
  ASSERT_EQ(other->m_Service, "ftp");
  EXPECT_TRUE(other->Kill());
  EXPECT_TRUE(other->m_bKilled);
  EXPECT_EQ(gw().Connections().size(), 2u);

  FirewallConnection orphan(*other);
  orphan.SetContext(nullptr);
  errno = 0;
  EXPECT_FALSE(orphan.Kill());
  EXPECT_EQ(errno, EINVAL);
  free_list(list);
}

TEST_F(GatewayTest, HostControlRefusedWithoutSendingAnything) {
  uint64_t requests = all_requests(*server_);
  errno = 0;
  EXPECT_FALSE(admin_.SystemShutdown());
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(admin_.SystemReboot());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(admin_.ServiceRestart());  // a Unix firewall
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(all_requests(*server_), requests);
  EXPECT_TRUE(admin_.IsConnected());
  EXPECT_EQ(gw().Counters().halts, 0);
}

TEST_F(ApplianceTest, RebootAndHaltAreSimulatedAndDisconnect) {
  EXPECT_TRUE(admin_.SystemReboot());
  EXPECT_FALSE(admin_.IsConnected());
  EXPECT_EQ(admin_.GetState(), QMAPI::disconnected);
  EXPECT_EQ(gw().Counters().reboots, 1);

  // The rebooted machine takes connections again; a halted one does not.
  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  EXPECT_TRUE(admin_.SystemShutdown());
  EXPECT_FALSE(admin_.IsConnected());
  EXPECT_EQ(gw().Counters().halts, 1);
  EXPECT_EQ(server_->SimulatedCommands(), (std::vector<std::string>{"/sbin/reboot", "/sbin/halt"}));
  // The halted machine closes every connection at once: a lost connection,
  // not a refused password.
  FirewallAdmin later;
  bool connected = true;
  try {
    connected = later.Connect("127.0.0.1", emu_->password(), emu_->port());
  } catch (const QVException& e) {
    connected = false;
    EXPECT_EQ(e.Code(), 18000u);
  }
  EXPECT_FALSE(connected);
  EXPECT_EQ(later.GetState(), QMAPI::connection_lost);
}

// A greeting that fails leaves no connection behind, however often the
// gateway is probed.
TEST_F(GatewayTest, FailedGreetingClosesTheControlConnection) {
  int blocks = conn_count();
  gw().SetFailingCommand('G');
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(admin_.IsGatewayUp(false));
  EXPECT_EQ(conn_count(), blocks);
  EXPECT_EQ(admin_.GetControlHandle(), static_cast<unsigned long>(-1));
  gw().SetFailingCommand(0);
  EXPECT_TRUE(admin_.IsGatewayUp(false));
  EXPECT_EQ(conn_count(), blocks);
}

// Exchanges of two threads never cross: each listing is whole and every
// other exchange gets its own answer.
TEST_F(GatewayTest, ConcurrentExchangesKeepTheirOwnConnection) {
  std::vector<SimConnection> table = Gateway::SampleTable(300, 10);
  gw().SetConnections(table);
  gw().SetReadChunk(300);
  int blocks = conn_count();
  int bad_listings = 0, bad_probes = 0;
  std::thread lister([&] {
    for (int i = 0; i < 8; ++i) {
      std::list<FirewallConnection*> list;
      if (!admin_.EnumConnections(list) || list.size() != table.size() ||
          list.back()->m_Id != table.back().id)
        ++bad_listings;
      free_list(list);
    }
  });
  for (int i = 0; i < 30; ++i) {
    if (!admin_.GatewayReconfigure()) ++bad_probes;
    if (!admin_.IsGatewayUp(false)) ++bad_probes;
  }
  lister.join();
  EXPECT_EQ(bad_listings, 0);
  EXPECT_EQ(bad_probes, 0);
  EXPECT_EQ(conn_count(), blocks);
}

}  // namespace

namespace {

TEST_F(NtGatewayTest, ScriptsAndAStopThatBreaksOff) {
  gw().Stop();
  EXPECT_TRUE(admin_.GatewayStart());
  EXPECT_EQ(gw().Counters().start_scripts, 1);
  // A broken stop exchange still counts as stopped on this system, and the
  // stop script runs.
  gw().SetFailingCommand('S');
  EXPECT_TRUE(admin_.GatewayStop());
  EXPECT_EQ(gw().Counters().stop_scripts, 1);
  EXPECT_FALSE(gw().IsUp());
  EXPECT_EQ(server_->SimulatedCommands(), std::vector<std::string>{});
}

TEST_F(NtGatewayTest, ServiceRestartOnEveryModel) {
  // A Windows NT firewall's service restarts whatever the model, as its
  // description says; only the appliances may also be halted.
  for (const char* model : {"QF200", "QA500"}) {
    SCOPED_TRACE(model);
    admin_.Disconnect();
    Start(model, qmsim::Personality::WindowsNT);
    FirewallSystemInfo info;
    ASSERT_TRUE(admin_.GetFirewallInfo(info));
    EXPECT_TRUE(info.m_bServiceRestart);
    EXPECT_TRUE(admin_.ServiceRestart());
    EXPECT_FALSE(admin_.IsConnected());
    EXPECT_EQ(gw().Counters().restarts, 1);
    EXPECT_EQ(gw().Counters().refused_host_commands, 0);
    // The service is back for the caller's next connection.
    EXPECT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port()));
  }
}

}  // namespace

namespace {

TEST_F(NegotiatedGatewayTest, ExchangesInNegotiatedMode) {
  gw().SetConnections(Gateway::SampleTable(200, 5));
  gw().SetReadChunk(1000);
  std::list<FirewallConnection*> list;
  EXPECT_TRUE(admin_.EnumConnections(list));
  EXPECT_EQ(list.size(), 200u);
  free_list(list);
  EXPECT_TRUE(admin_.GatewayKillConnection(7));
  EXPECT_TRUE(admin_.GatewayReconfigure());
  EXPECT_TRUE(admin_.GatewayStop());
  EXPECT_TRUE(admin_.GatewayStart());
  auto n = gw().Counters();
  EXPECT_EQ(n.kills, 1);
  EXPECT_EQ(n.reconfigures, 1);
  EXPECT_EQ(n.start_scripts, 1);
}

}  // namespace
