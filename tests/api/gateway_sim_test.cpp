// The emulator's gateway on its own: which host commands it takes over from
// the shell, and how its control service answers and pieces out a listing.
#include <gtest/gtest.h>

#include <string>

#include "gateway.h"

namespace {

using qmsim::classify_host_command;
using qmsim::Gateway;
using qmsim::HostAction;

// The cases require matching to ignore leading spaces, the directory and letter case, and to judge
// only the first word: "cat halt" is none, while the argument of init picks the action, 6 for
// reboot and 0, 1 or none for halt.
TEST(GatewaySim, HostCommandsNeverLeftToTheShell) {
  struct Case {
    const char* command;
    HostAction action;
  } cases[] = {
      {"/opt/fw/bin/startgw2", HostAction::start_gateway},
      {"startgw2.cmd", HostAction::start_gateway},
      {"/opt/fw/bin/stopgw", HostAction::stop_gateway},
      {"stopgw.cmd", HostAction::stop_gateway},
      {"/opt/fw/bin/restart", HostAction::restart},
      {"restart", HostAction::restart},
      {"/sbin/halt", HostAction::halt},
      {"  halt -p", HostAction::halt},
      {"/usr/sbin/poweroff", HostAction::halt},
      {"shutdown -h now", HostAction::halt},
      {"/SBIN/HALT", HostAction::halt},
      {"C:\\WINNT\\shutdown.exe /s", HostAction::halt},
      {"/sbin/reboot", HostAction::reboot},
      {"init 6", HostAction::reboot},
      {"/sbin/init 0", HostAction::halt},
      {"telinit 1", HostAction::halt},
      {"init", HostAction::halt},
      {"ls -1 /tmp", HostAction::none},
      {"cat halt", HostAction::none},
      {"", HostAction::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_host_command(c.command), c.action) << '"' << c.command << '"';
}

TEST(GatewaySim, ControlCommandsAnswerAndChangeState) {
  Gateway gw;
  gw.SetConnections(Gateway::SampleTable(3, 10));
  Gateway::Session s(gw);
  // Each answer must come whole from a single Read of up to 4096 bytes, since ask returns just
  // that one read.
  auto ask = [&](const std::string& command) {
    int err = 0;
    EXPECT_EQ(s.Write(command.data(), command.size(), &err), static_cast<long>(command.size()));
    return s.Read(4096);
  };
  // The session keeps state across commands: once "S2" removes id 2, the same kill gets SERR,
  // while an overflowing id, trailing junk or an unknown letter gets plain ERR and changes
  // nothing.
  EXPECT_EQ(ask("Gxx\n"), "GOK\n");
  EXPECT_EQ(ask("R\n"), "ROK\n");
  EXPECT_EQ(ask("S2\n"), "SOK\n");
  EXPECT_EQ(ask("S2\n"), "SERR\n");
  EXPECT_EQ(ask("S99999999999999999999999\n"), "ERR\n");
  EXPECT_EQ(ask("S1x\n"), "ERR\n");
  EXPECT_EQ(ask("X\n"), "ERR\n");
  EXPECT_EQ(gw.Connections().size(), 2u);
  EXPECT_TRUE(gw.IsUp());
  // A bare S with no id stops the gateway itself rather than killing a connection.
  EXPECT_EQ(ask("S\n"), "SOK\n");
  EXPECT_FALSE(gw.IsUp());
  auto n = gw.Counters();
  EXPECT_EQ(n.greetings, 1);
  EXPECT_EQ(n.reconfigures, 1);
  EXPECT_EQ(n.kills, 1);
  EXPECT_EQ(n.stop_commands, 1);
  EXPECT_EQ(s.Read(16), "");  // nothing pending after the answer was taken
}

TEST(GatewaySim, ListingComesInPiecesOfTheReadChunk) {
  Gateway gw;
  qmsim::SimConnection c;
  c.service = "telnet";
  c.field2 = "a";
  c.field3 = "b";
  c.id = 17;
  c.start = 1000;
  gw.SetConnections({c});
  gw.SetReadChunk(5);
  Gateway::Session s(gw);
  int err = 0;
  s.Write("D\n", 2, &err);
  std::string all, piece;
  int reads = 0;
  // An empty Read marks the end of the listing.
  while (!(piece = s.Read(4096)).empty()) {
    EXPECT_LE(piece.size(), 5u);
    all += piece;
    ++reads;
  }
  EXPECT_EQ(all, "* telnet a b 17 1000\nDEOF\n");
  // The record line and DEOF make 21 plus 5, so 26 bytes, and pieces of at most 5 bytes take six
  // reads.
  EXPECT_EQ(reads, 6);
}

TEST(GatewaySim, HostControlOnlyForAnAppliance) {
  Gateway gw;
  int error = 0;
  bool end = false;
  // Until SetAppliance(true), each host action returns -1 with EPERM, leaves end false and counts
  // as refused.
  for (HostAction a : {HostAction::halt, HostAction::reboot, HostAction::restart}) {
    EXPECT_EQ(gw.RunHostCommand(a, &error, &end), -1);
    EXPECT_EQ(error, EPERM);
    EXPECT_FALSE(end);
  }
  gw.SetAppliance(true);
  // On an appliance, halt succeeds and sets end, so the caller treats the session as over.
  EXPECT_EQ(gw.RunHostCommand(HostAction::halt, &error, &end), 0);
  EXPECT_TRUE(end);
  auto n = gw.Counters();
  EXPECT_EQ(n.refused_host_commands, 3);
  EXPECT_EQ(n.halts, 1);

  EXPECT_EQ(gw.RunHostCommand(HostAction::stop_gateway, &error, &end), 0);
  EXPECT_FALSE(gw.IsUp());
  EXPECT_EQ(gw.RunHostCommand(HostAction::start_gateway, &error, &end), 0);
  EXPECT_TRUE(gw.IsUp());
}

}  // namespace
