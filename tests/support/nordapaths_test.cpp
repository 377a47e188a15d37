// Installation paths.  The directories are kept for the life of a process,
// so the cases that need other sources run in a fresh copy of the test
// program (a death-test child re-executed from the start).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/testenv.h"
#include "support/nordapaths.h"
#include "support/platform/process.h"
#include "support/platform/registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

using qmapi_test::ConfigDir;
using qmapi_test::LogDir;

namespace {

class NordapathsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NordapathsTest, DirectoriesFromEnvironment) {
  EXPECT_EQ(std::string(config_dir()), ConfigDir());
  EXPECT_EQ(std::string(config_cf_path()), ConfigDir() + "/config.cf");
  EXPECT_EQ(config_cf_path(), config_cf_path());  // kept, not rebuilt
  EXPECT_EQ(std::string(machine_cf_path()), ConfigDir() + "/machine.cf");
  EXPECT_EQ(std::string(log_dir()), LogDir());
  char buf[512];
  EXPECT_EQ(std::string(logfile_path(buf, sizeof buf)), LogDir() + "/logfile");
  EXPECT_EQ(std::string(copy_log_dir(buf, 5)), LogDir().substr(0, 4));
  EXPECT_EQ(std::string(logfile_path(buf, 14)), LogDir().substr(0, 4) + "/logfile");
}

TEST_F(NordapathsTest, EnvironmentReadOnce) {
  const char* before = config_dir();
  setenv("NORDACONFIGDIR", "/elsewhere", 1);
  EXPECT_STREQ(config_dir(), before);
  setenv("NORDACONFIGDIR", ConfigDir().c_str(), 1);
}

TEST_F(NordapathsTest, BackslashesBecomeSlashes) {
  EXPECT_EXIT(
      {
        setenv("NORDACONFIGDIR", "C:\\fw\\sg", 1);
        bool ok = std::string(config_dir()) == "C:/fw/sg" &&
                  std::string(config_cf_path()) == "C:/fw/sg/config.cf";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NordapathsTest, DefaultsWithoutEnvironment) {
  EXPECT_EXIT(
      {
        unsetenv("NORDACONFIGDIR");
        unsetenv("NORDALOGDIR");
        char buf[300];
        bool ok = std::string(config_dir()) == "/Quellan/Firewall/sg" &&
                  std::string(log_dir()) == "/Quellan/Firewall/sg" &&
                  std::string(logfile_path(buf, sizeof buf)) == "/Quellan/Firewall/sg/logfile";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The "logdir" setting wins over NORDALOGDIR only when it names an existing
// path, as written, and is no network share.
TEST_F(NordapathsTest, LogdirSetting) {
  struct Case {
    std::string value;
    std::string expected;  // "" for NORDALOGDIR
  };
  std::string existing = qmapi_test::MakeTempDir("logs");
  std::string regular = existing + "/plain";
  qmapi_test::WriteFile(regular, "x");
  std::string backslashed = existing;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  Case cases[] = {
      {existing + "/", existing},
      {backslashed + "\\", existing},
      {existing + "/absent", ""},
      // A regular file passes for a directory only without its slash.
      {regular + "/", ""},
      {regular + "\\", ""},
      {"\\\\server\\share", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    qmapi_test::WriteFile(ConfigDir() + "/config.cf", "logdir = " + c.value + "\n");
    EXPECT_EXIT(
        {
          // The child has directories of its own; give it this config.cf.
          setenv("NORDACONFIGDIR", ConfigDir().c_str(), 1);
          std::string expected = c.expected.empty() ? std::getenv("NORDALOGDIR") : c.expected;
          std::exit(std::string(log_dir()) == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(NordapathsTest, ConfigDirLock) {
  EXPECT_FALSE(config_dir_locked());
  qmapi_test::WriteFile(configdir_lck_path(), "");
  EXPECT_TRUE(config_dir_locked());
  std::remove(configdir_lck_path());
  EXPECT_FALSE(config_dir_locked());
}

#ifdef _WIN32
// Without the environment variables, the product's registry values name the
// directories, with forward slashes.
TEST_F(NordapathsTest, DirectoriesFromRegistryWindows) {
  const std::string root = "Software\\qmapi-test-" + qmapi_test::UniqueSuffix();
  const std::string key = root + "\\Software\\Corvane\\QuellanRemote\\CurrentVersion";
  HKEY h;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &h, nullptr),
            ERROR_SUCCESS);
  const char config[] = "C:\\reg\\config";
  const char log[] = "C:\\reg\\log\\";
  RegSetValueExA(h, "ConfigDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(config), sizeof config);
  RegSetValueExA(h, "LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(log), sizeof log);
  RegCloseKey(h);
  EXPECT_EXIT(
      {
        _putenv_s("NORDACONFIGDIR", "");
        _putenv_s("NORDALOGDIR", "");
        plat_product_settings_root(root.c_str());
        bool ok = std::string(config_dir()) == "C:/reg/config" &&
                  std::string(log_dir()) == "C:/reg/log/";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  RegDeleteTreeA(HKEY_CURRENT_USER, root.c_str());
}
#endif

}  // namespace
