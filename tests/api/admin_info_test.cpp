// The firewall's description as read at connection time, for both systems,
// several version lines and models.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "api/model_table.h"
#include "support/threads.h"

namespace admin_test {
namespace {

// What a Windows NT firewall puts before the emulator's paths: a drive
// letter, which they already begin with on Windows.
#if defined(_WIN32)
const std::string kNtDrive = "";
#else
const std::string kNtDrive = "C:";
#endif

class InfoTest : public AdminTest {};

TEST_P(InfoTest, DescribesTheSystem) {
  const qmsim::Layout& l = emu_->layout();
  EXPECT_EQ(info_.m_MajorVersion, 5);
  EXPECT_EQ(info_.m_MinorVersion, 1);
  EXPECT_EQ(info_.m_PatchVersion, 2);
  EXPECT_EQ(info_.m_ModelClass, 1);  // QF200
  EXPECT_FALSE(info_.m_bHaltAllowed);
  EXPECT_EQ(info_.m_HostName, "qmsim");
  EXPECT_EQ(info_.m_Address, "127.0.0.1");
  EXPECT_FALSE(admin_.IsLocal());
  if (Nt()) {
    EXPECT_EQ(info_.m_SystemType, QMAPI::system_windows_nt);
    EXPECT_TRUE(info_.m_bServiceRestart);
    EXPECT_EQ(info_.m_InstallDir, kNtDrive + l.install);
    EXPECT_EQ(info_.m_ConfigDir, kNtDrive + l.state);
    EXPECT_EQ(info_.m_EtcDir, "C:/WINNT/system32/drivers/etc");
    struct stat st;
    EXPECT_NE(::stat((l.state + "/sr.out").c_str(), &st), 0);
  } else {
    EXPECT_EQ(info_.m_SystemType, QMAPI::system_unix);
    EXPECT_FALSE(info_.m_bServiceRestart);
    EXPECT_EQ(info_.m_InstallDir, l.install);
    EXPECT_EQ(info_.m_ConfigDir, l.state);
    EXPECT_EQ(info_.m_EtcDir, "/etc");
  }
  EXPECT_EQ(info_.m_Path3, (Nt() ? kNtDrive : "") + l.log);
}

TEST_P(InfoTest, VersionLinesAndModels) {
  struct Case {
    const char* version;
    const char* model;
    unsigned short major, minor, patch;
    int model_class;
  } cases[] = {
      {"5.1", "QF100", 5, 1, 0, 0},
      {"6.0.2", "QA300", 6, 0, 2, 4},
      {"7.12.31", "QA500", 7, 12, 31, 4},
      {"4.2", "QF5000", 4, 2, 0, 3},
      {"4.2", "QF1000", 4, 2, 0, 2},
      {"4.2", "qf1000", 4, 2, 0, 5},  // names compare with case
      {"4.2", "Other", 4, 2, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.model);
    qmsim::Options o = OptionsFor(GetParam());
    o.version = c.version;
    o.model = c.model;
    StartAndConnect(o);
    EXPECT_EQ(info_.m_MajorVersion, c.major);
    EXPECT_EQ(info_.m_MinorVersion, c.minor);
    EXPECT_EQ(info_.m_PatchVersion, c.patch);
    EXPECT_EQ(info_.m_ModelClass, c.model_class);
    bool appliance = c.model_class == 4;
    EXPECT_EQ(info_.m_SystemType, appliance
                                      ? QMAPI::system_appliance
                                      : (Nt() ? QMAPI::system_windows_nt : QMAPI::system_unix));
    EXPECT_EQ(info_.m_bHaltAllowed, appliance);
    EXPECT_EQ(info_.m_bRebootAllowed, appliance);
  }
}

TEST_P(InfoTest, ModelTableHasTheClassesInOrder) {
  int classes[6];
  int i = 0;
  for (const model_table::Model& m : model_table::kModels) classes[i++] = m.model_class;
  EXPECT_EQ(std::vector<int>(classes, classes + 6), (std::vector<int>{0, 1, 4, 4, 2, 3}));
}

TEST_P(InfoTest, FirewallOnThisMachineIsLocal) {
  char name[256];
  ASSERT_EQ(get_host_name(name, sizeof name), 0);
  qmsim::Options o = OptionsFor(GetParam());
  o.host_name = std::string(name) + ".some.domain";
  StartAndConnect(o);
  EXPECT_EQ(info_.m_HostName, std::string(name).substr(0, std::string(name).find('.')));
  EXPECT_TRUE(admin_.IsLocal());
  admin_.Disconnect();
  EXPECT_FALSE(admin_.IsLocal());
}

// The version line is read in one command fewer when the version program
// succeeds; the line of one that fails (here after printing a newer version)
// is read the long way, fresh, not from the file of an earlier connection.
// Either way the output stays under its usual name and no scratch file of
// the connection is left.
TEST_P(InfoTest, VersionOutputStaysUnderItsUsualName) {
  if (Nt()) GTEST_SKIP() << "the one-command way is the Unix shell's";
  for (int exit_status : {0, 3}) {
    SCOPED_TRACE(exit_status);
    if (exit_status != 0) {
      // The same firewall, its version program now failing.
      qmsim::Options o = OptionsFor(GetParam());
      o.root = emu_->layout().root;
      o.version = "5.1.7";
      o.version_status = exit_status;
      StartAndConnect(o);
    }
    const qmsim::Layout& l = emu_->layout();
    EXPECT_EQ(info_.m_MajorVersion, 5);
    EXPECT_EQ(info_.m_PatchVersion, exit_status == 0 ? 2 : 7);
    EXPECT_EQ(info_.m_ModelClass, 1);
    EXPECT_NE(qmapi_test::ReadFile(l.state + "/version.out").find(exit_status == 0 ? "5.1.2" : "5.1.7"),
              std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(l.state))
      if (e.path().filename().string().rfind("version", 0) == 0)
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"version.out"});
  }
}

ADMIN_TEST_INSTANTIATE(InfoTest);

}  // namespace
}  // namespace admin_test
