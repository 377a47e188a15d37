// The qmc program against firewalls that ask for key negotiation: the same
// commands work over DES and RC2/40 records, and a wrong password is still an
// authentication failure.
#include <gtest/gtest.h>

#include <string>

#include "common/testenv.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;

namespace {

// Status and both output streams, for failure messages.
std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The selector asks the emulated firewall to negotiate keys; the tests pass 'D' and 'R'.
qmsim::Options Negotiating(char selector) {
  qmsim::Options o;
  o.negotiate = selector;
  return o;
}

class QmcNegotiated : public ::testing::TestWithParam<char> {};

TEST_P(QmcNegotiated, CommandGroupsWork) {
  // Every step below runs against this one firewall, so the pull and ls checks see the file the
  // push left.
  Firewall fw("correct horse", Negotiating(GetParam()));

  Result info = qmc_test::RunOn(fw, {"--json", "info"});
  ASSERT_EQ(info.status, 0) << Describe(info);
  EXPECT_TRUE(HasField(info.out, "state", "3")) << info.out;

  std::string data(20000, '\0');
  // Byte i is i*131 mod 251: byte 2 is 262 mod 251 = 11. Since 131 and 251 share no factor, the
  // pattern repeats only every 251 bytes, so dropped or moved bytes show in the round trip.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string src = qmapi_test::MakeTempDir("neg") + "/blob.bin";
  qmapi_test::WriteFile(src, data);
  Result push = qmc_test::RunOn(fw, {"push", src, "blob.bin"});
  ASSERT_EQ(push.status, 0) << Describe(push);
  // The file is pulled back next to the source and compared with the data that was pushed.
  Result pull = qmc_test::RunOn(fw, {"pull", "blob.bin", src + ".back"});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_EQ(qmapi_test::ReadFile(src + ".back"), data);

  Result ls = qmc_test::RunOn(fw, {"ls", "."});
  EXPECT_EQ(ls.status, 0) << Describe(ls);
  EXPECT_NE(ls.out.find("blob.bin"), std::string::npos) << ls.out;

  // The gateway-control service speaks the same protection mode.
  Result gw = qmc_test::RunOn(fw, {"gateway", "status"});
  EXPECT_EQ(gw.status, 0) << Describe(gw);
  Result lock = qmc_test::RunOn(fw, {"--json", "lock", "status"});
  EXPECT_EQ(lock.status, 0) << Describe(lock);
}

TEST_P(QmcNegotiated, WrongPasswordIsAnAuthenticationFailure) {
  Firewall fw("correct horse", Negotiating(GetParam()));
  // The password comes from QMC_PASSWORD instead of a password file, and it is wrong for this
  // firewall.
  Result wrong = qmc_test::RunQmc({"--host", fw.host(), "info"}, {{"QMC_PASSWORD", "not-it"}});
  EXPECT_EQ(wrong.status, 4) << Describe(wrong);
  // The error message never repeats the password it was given.
  EXPECT_EQ(wrong.err.find("not-it"), std::string::npos);
}

// Names the two instances Des and Rc2 after their selector.
INSTANTIATE_TEST_SUITE_P(Ciphers, QmcNegotiated, ::testing::Values('D', 'R'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return info.param == 'D' ? std::string("Des") : std::string("Rc2");
                         });

}  // namespace
