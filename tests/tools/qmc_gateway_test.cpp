// qmc's gateway and host commands against an emulated firewall.
#include <gtest/gtest.h>

#include <string>

#include "gateway.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;

namespace {

// The steps share one emulated firewall and run in order. Each relies on the gateway state the
// step before it left: started, the telnet connection still there, stopped, started again. Moving
// a step changes what the later ones check.
TEST(QmcGateway, ListKillStopAndStart) {
  Firewall fw;
  ASSERT_EQ(qmc_test::RunOn(fw, {"gateway", "start"}).status, 0);
  Result list = qmc_test::RunOn(fw, {"gateway", "connections"});
  ASSERT_EQ(list.status, 0) << list.err;
  // rfind with position 0 only matches at the start, so this holds only when the listing opens
  // with its "ID" header.
  EXPECT_EQ(list.out.rfind("ID", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("telnet"), std::string::npos) << list.out;

  Result json = qmc_test::RunOn(fw, {"--json", "gateway", "connections"});
  ASSERT_EQ(json.status, 0);
  EXPECT_TRUE(HasField(json.out, "service", "\"telnet\"")) << json.out;
  // Connection 2 is the telnet one that the kill steps below end; 1 is the management service's
  // own.
  EXPECT_TRUE(HasField(json.out, "id", "2")) << json.out;

  // The management service's own connection is not for killing.
  Result own = qmc_test::RunOn(fw, {"gateway", "kill", "1"});
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.err.find("cannot be killed"), std::string::npos) << own.err;
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "kill", "2"}).status, 0);
  // After the kill, the listing no longer shows telnet.
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "connections"}).out.find("telnet"), std::string::npos);
  Result unknown = qmc_test::RunOn(fw, {"gateway", "kill", "99"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no connection 99"), std::string::npos);
  // A non-numeric id is a usage error (status 2), while a well-formed id that names no connection
  // is status 1.
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "kill", "x"}).status, 2);

  // Stopping asks first; without a terminal it needs --yes.
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "stop"}).status, 2);
  // The refused stop left the gateway running.
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "status"}).out, "gateway is up\n");
  EXPECT_EQ(qmc_test::RunOn(fw, {"--yes", "gateway", "stop"}).status, 0);
  Result down = qmc_test::RunOn(fw, {"--json", "gateway", "status"});
  EXPECT_TRUE(HasField(down.out, "up", "false")) << down.out;
  Result none = qmc_test::RunOn(fw, {"gateway", "connections"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("not running"), std::string::npos) << none.err;
  // A listing that breaks off is a failure, not a shorter list.
  ASSERT_EQ(qmc_test::RunOn(fw, {"gateway", "start"}).status, 0);
  // Makes the emulated gateway break off its listing. It is turned off again before the
  // reconfigure step, so only this one listing meets the cut.
  fw.server().gateway().SetListingCut(true);
  Result cut = qmc_test::RunOn(fw, {"gateway", "connections"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("cannot list the gateway's connections"), std::string::npos) << cut.err;
  // Nothing of the partial listing reaches standard output.
  EXPECT_EQ(cut.out, "");
  fw.server().gateway().SetListingCut(false);
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "reconfigure"}).status, 0);
  EXPECT_EQ(qmc_test::RunOn(fw, {"gateway", "status"}).out, "gateway is up\n");
}

// A firewall with default options refuses the halt even with --yes. The model set below makes the
// same group of commands allowed.
TEST(QmcGateway, HostCommandsFollowTheModel) {
  Firewall plain;
  Result refused = qmc_test::RunOn(plain, {"--yes", "host", "shutdown"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not allow halting"), std::string::npos) << refused.err;
  // The refusal comes before anything is run on the host: no command was simulated.
  EXPECT_TRUE(plain.server().SimulatedCommands().empty());

  qmsim::Options appliance;
  appliance.model = "QA300";
  Firewall box("pw", appliance);
  // Reboot still asks first, so without --yes and without a terminal it is status 2.
  EXPECT_EQ(qmc_test::RunOn(box, {"host", "reboot"}).status, 2);
  Result reboot = qmc_test::RunOn(box, {"--yes", "--json", "host", "reboot"});
  EXPECT_EQ(reboot.status, 0) << reboot.err;
  EXPECT_TRUE(HasField(reboot.out, "action", "\"reboot\"")) << reboot.out;
}

}  // namespace
