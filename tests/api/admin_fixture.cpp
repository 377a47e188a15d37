/*
 * Lists every firewall personality with every protection mode, names each combination for gtest,
 * and turns a variant into emulator options. Each test starts a fresh emulator with these options,
 * connects the admin client to it and reads the firewall's description into info_. Teardown
 * disconnects and clears the test configuration.
 */
#include "admin_fixture.h"

namespace admin_test {

std::vector<Variant> AllVariants() {
  std::vector<Variant> all;
  // Personalities form the outer loop, so the six variants run Unix Password, Unix NegotiatedDes,
  // Unix NegotiatedRc2, then the three WindowsNT ones.
  for (qmsim::Personality p : {qmsim::Personality::Unix, qmsim::Personality::WindowsNT})
    for (Protection m : {Protection::Password, Protection::NegotiatedDes, Protection::NegotiatedRc2}) all.push_back({p, m});
  return all;
}

std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
  std::string name = info.param.personality == qmsim::Personality::Unix ? "Unix" : "WindowsNT";
  switch (info.param.protection) {
    case Protection::Password:
      name += "Password";
      break;
    case Protection::NegotiatedDes:
      name += "NegotiatedDes";
      break;
    case Protection::NegotiatedRc2:
      name += "NegotiatedRc2";
      break;
  }
  return name;
}

qmsim::Options OptionsFor(const Variant& v) {
  qmsim::Options o;
  o.personality = v.personality;
  // Password protection leaves the negotiate code 0.
  o.negotiate = v.protection == Protection::NegotiatedDes   ? 'D'
                : v.protection == Protection::NegotiatedRc2 ? 'R'
                                                            : 0;
  return o;
}

void AdminTest::SetUp() { StartAndConnect(OptionsFor(GetParam())); }

void AdminTest::StartAndConnect(qmsim::Options options) {
  // A test may call this again to restart. The old connection is dropped and the old emulator
  // destroyed before the new one is built.
  admin_.Disconnect();
  emu_.reset();
  emu_ = std::make_unique<qmapi_test::Emulator>(std::move(options));
  // errno is printed to show why connecting failed.
  ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), emu_->port())) << errno;
  ASSERT_TRUE(admin_.GetFirewallInfo(info_));
}

void AdminTest::TearDown() {
  admin_.Disconnect();
  qmapi_test::ClearTestConfig();
}

}  // namespace admin_test
