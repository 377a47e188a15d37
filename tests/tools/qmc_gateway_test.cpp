// qmc's gateway and host commands against an emulated firewall.
#include <gtest/gtest.h>

#include <string>

#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;

namespace {

Result Qmc(Firewall& fw, std::vector<std::string> more) {
  std::vector<std::string> all = {"--host", fw.host(), "--password-file", fw.password_file()};
  all.insert(all.end(), more.begin(), more.end());
  return qmc_test::RunQmc(all);
}

TEST(QmcGateway, ListKillStopAndStart) {
  Firewall fw;
  ASSERT_EQ(Qmc(fw, {"gateway", "start"}).status, 0);
  Result list = Qmc(fw, {"gateway", "connections"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind("ID", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("telnet"), std::string::npos) << list.out;

  Result json = Qmc(fw, {"--json", "gateway", "connections"});
  ASSERT_EQ(json.status, 0);
  EXPECT_TRUE(HasField(json.out, "service", "\"telnet\"")) << json.out;
  EXPECT_TRUE(HasField(json.out, "id", "2")) << json.out;

  // The management service's own connection is not for killing.
  Result own = Qmc(fw, {"gateway", "kill", "1"});
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.err.find("cannot be killed"), std::string::npos) << own.err;
  EXPECT_EQ(Qmc(fw, {"gateway", "kill", "2"}).status, 0);
  EXPECT_EQ(Qmc(fw, {"gateway", "connections"}).out.find("telnet"), std::string::npos);
  Result unknown = Qmc(fw, {"gateway", "kill", "99"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no connection 99"), std::string::npos);
  EXPECT_EQ(Qmc(fw, {"gateway", "kill", "x"}).status, 2);

  // Stopping asks first; without a terminal it needs --yes.
  EXPECT_EQ(Qmc(fw, {"gateway", "stop"}).status, 2);
  EXPECT_EQ(Qmc(fw, {"gateway", "status"}).out, "gateway is up\n");
  EXPECT_EQ(Qmc(fw, {"--yes", "gateway", "stop"}).status, 0);
  Result down = Qmc(fw, {"--json", "gateway", "status"});
  EXPECT_TRUE(HasField(down.out, "up", "false")) << down.out;
  Result none = Qmc(fw, {"gateway", "connections"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("not running"), std::string::npos) << none.err;
  EXPECT_EQ(Qmc(fw, {"gateway", "reconfigure"}).status, 0);
  EXPECT_EQ(Qmc(fw, {"gateway", "status"}).out, "gateway is up\n");
}

TEST(QmcGateway, HostCommandsFollowTheModel) {
  Firewall plain;
  Result refused = Qmc(plain, {"--yes", "host", "shutdown"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not allow halting"), std::string::npos) << refused.err;
  EXPECT_TRUE(plain.server().SimulatedCommands().empty());

  qmsim::Options appliance;
  appliance.model = "QA300";
  Firewall box("pw", appliance);
  EXPECT_EQ(Qmc(box, {"host", "reboot"}).status, 2);
  Result reboot = Qmc(box, {"--yes", "--json", "host", "reboot"});
  EXPECT_EQ(reboot.status, 0) << reboot.err;
  EXPECT_TRUE(HasField(reboot.out, "action", "\"reboot\"")) << reboot.out;
}

}  // namespace
