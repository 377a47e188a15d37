// The end-to-end fixture of the administration tests: an emulator in one of
// the firewall personalities and protection modes, and a FirewallAdmin
// connected to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"

namespace admin_test {

enum class Protection { Password, NegotiatedDes, NegotiatedRc2 };

struct Variant {
  qmsim::Personality personality;
  Protection protection;
};

// Every personality in every protection mode.
std::vector<Variant> AllVariants();
std::string VariantName(const ::testing::TestParamInfo<Variant>& info);

// Emulator options for a variant.
qmsim::Options OptionsFor(const Variant& v);

class AdminTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the emulator with these options (already set for the variant)
  // and connects admin_ to it.
  void StartAndConnect(qmsim::Options options);

  bool Nt() const { return GetParam().personality == qmsim::Personality::WindowsNT; }
  // A file of the state directory as the library names it on the firewall.
  std::string Remote(const std::string& name) const { return info_.m_ConfigDir + "/" + name; }
  // The same file on this machine.
  std::string Local(const std::string& name) const { return emu_->layout().state + "/" + name; }
  uint64_t Requests(char code) const { return emu_->server().RequestCount(code); }
  // Every request the emulator has decoded so far.
  uint64_t AllRequests() const {
    uint64_t n = 0;
    for (char code = 'B'; code <= 'O'; ++code) n += Requests(code);
    return n;
  }

  std::unique_ptr<qmapi_test::Emulator> emu_;
  FirewallAdmin admin_;
  FirewallSystemInfo info_;
};

#define ADMIN_TEST_INSTANTIATE(suite) \
  INSTANTIATE_TEST_SUITE_P(All, suite, ::testing::ValuesIn(admin_test::AllVariants()), \
                           admin_test::VariantName)

}  // namespace admin_test
