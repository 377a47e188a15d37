// Configuration variables: parsing, typed conversion, conditional lines and
// the reload rules of the "config.cf" cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/testenv.h"
#include "logtail.h"
#include "support/config.h"
#include "support/nordapaths.h"
#include "support/threads.h"

using qmapi_test::ConfigDir;
using qmapi_test::LogTail;

namespace {

// All tests work on the config.cf in the test configuration directory; config_cf_path() names the
// same file for lookups.
std::string ConfigCf() { return ConfigDir() + "/config.cf"; }

// Replaces config.cf with a new file (a new file number), so that the
// change check sees it even within the same second.
void ReplaceConfig(const std::string& content) {
  std::string tmp = ConfigCf() + ".new";
  qmapi_test::WriteFile(tmp, content);
#if defined(_WIN32)
  std::remove(ConfigCf().c_str());  // rename does not replace a file there
#endif
  // A failed ASSERT here returns only from ReplaceConfig; the calling test carries on.
  ASSERT_EQ(std::rename(tmp.c_str(), ConfigCf().c_str()), 0);
}

// Dropping the cache makes the next lookup read the new file at once. ReplaceConfig alone waits
// for config_cache_expire_check, as ChangesWaitForTheLockFile shows.
void UseConfig(const std::string& content) {
  ReplaceConfig(content);
  config_cache_drop();
}

// A negative result becomes "<missing>", so an absent variable and an empty value ("") compare
// differently.
std::string Text(const char* name) {
  char buf[1100];
  return config_lookup(config_cf_path(), name, buf, sizeof buf) < 0 ? "<missing>" : buf;
}

std::string HostName() {
  char host[256];
  EXPECT_EQ(get_host_name(host, sizeof host), 0);
  return host;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Removing the lock file and emptying the configuration keeps one test's settings or lock from
  // reaching the next.
  void TearDown() override {
    std::remove(configdir_lck_path());
    UseConfig("");
  }
};

// Rejected values warn and give the default, 362. "0x78" reads as hex, 120, and "010" as octal, 8.
// "08" is not valid octal, so it gives 362 with a warning. Text after a blank is ignored ("120
// seconds" gives 120), while "2m" is rejected. "4294967295" comes back as -1, but 99999999999 is
// rejected, and an empty value is 0 without a warning.
TEST_F(ConfigTest, IntegerValues) {
  struct Case {
    const char* value;
    int expected;
    bool warns;
  } cases[] = {
      {"120", 120, false},        {"0x78", 120, false},        {"0X78", 120, false},
      {"010", 8, false},          {"-5", -5, false},           {"", 0, false},
      {"120 seconds", 120, false}, {"2m", 362, true},          {"0x", 362, true},
      {"08", 362, true},          {"-", 362, true},            {"99999999999", 362, true},
      {"4294967295", -1, false},  {"1.5", 362, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Blanks around the name and around the value are trimmed before conversion.
    UseConfig(std::string("  qmgmt.timeout   =  ") + c.value + "  \n");
    LogTail log;
    EXPECT_EQ(config_int("qmgmt.timeout", 362), c.expected);
    std::string warning = std::string("343 config.cf Warning: Integer variable qmgmt.timeout has an "
                                      "unrecognized value: ") + c.value + "\n";
    if (c.warns)
      EXPECT_NE(log.Text().find(warning), std::string::npos) << log.Text();
    else
      EXPECT_EQ(log.Text(), "");
  }
}

// A value longer than the conversion area gives the default without a warning, exactly like a
// missing variable.
TEST_F(ConfigTest, IntegerTooLongForItsAreaGivesDefaultSilently) {
  UseConfig("qmgmt.timeout=" + std::string(64, '1') + "\n");
  LogTail log;
  EXPECT_EQ(config_int("qmgmt.timeout", 362), 362);
  EXPECT_EQ(config_int("qmgmt.missing", 7), 7);
  EXPECT_EQ(log.Text(), "");
}

// The words match regardless of case. An unrecognized value warns and gives the caller's default,
// so "maybe" gives false with default false and true with default true. Unlike an integer, an
// empty value counts as unrecognized.
TEST_F(ConfigTest, BooleanValues) {
  struct Case {
    const char* value;
    bool dflt;
    bool expected;
    bool warns;
  } cases[] = {
      {"on", false, true, false},  {"ON", false, true, false},   {"off", true, false, false},
      {"Yes", false, true, false}, {"no", true, false, false},   {"1", false, true, false},
      {"0", true, false, false},   {"true", false, true, false}, {"False", true, false, false},
      {"enabled", false, true, false}, {"disabled", true, false, false},
      {"maybe", false, false, true}, {"maybe", true, true, true}, {"o", true, true, true},
      {"", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    UseConfig(std::string("random.init_msg = ") + c.value + "\n");
    LogTail log;
    EXPECT_EQ(config_bool("random.init_msg", c.dflt), c.expected);
    std::string warning = std::string("343 config.cf Warning: Boolean variable random.init_msg has "
                                      "an unrecognized value: ") + c.value + "\n";
    if (c.warns)
      EXPECT_NE(log.Text().find(warning), std::string::npos) << log.Text();
    else
      EXPECT_EQ(log.Text(), "");
  }
  LogTail log;
  EXPECT_TRUE(config_bool("random.absent", true));
  EXPECT_EQ(log.Text(), "");
}

// A line whose first non-blank is '#' is a comment, and a line without '=' is skipped. Names match
// regardless of case and may contain spaces. The value starts after the first '=' ("x = y"), and
// trailing CR, blanks and tabs are cut; "empty =" defines an empty value.
TEST_F(ConfigTest, LineSyntax) {
  UseConfig(
      "# comment = not a setting\n"
      "   # indented comment = no\n"
      "no equals sign here\n"
      "QMGMT.TIMEOUT\t=\t45\r\n"
      "empty =\n"
      "spaced name = x = y \n"
      "  lead = trailing blanks and tab \t \n");
  EXPECT_EQ(config_int("qmgmt.timeout", 362), 45);
  EXPECT_EQ(config_int("Qmgmt.Timeout", 362), 45);
  EXPECT_EQ(Text("# comment"), "<missing>");
  EXPECT_EQ(Text("empty"), "");
  EXPECT_EQ(Text("SPACED NAME"), "x = y");
  EXPECT_EQ(Text("lead"), "trailing blanks and tab");
}

// The first definition wins. The warning names the later spelling and gives the later value before
// the kept one.
TEST_F(ConfigTest, DuplicateKeepsFirstAndWarns) {
  UseConfig("logdir = a\nLOGDIR = b\n");
  LogTail log;
  EXPECT_EQ(Text("logdir"), "a");
  EXPECT_NE(log.Text().find("343 config Warning: duplicate config variable LOGDIR found with "
                            "values 'b' and 'a'\n"),
            std::string::npos)
      << log.Text();
}

// Escapes apply only inside double quotes; an unknown escape such as \t just yields the letter.
// "\1012" takes three octal digits, 101 = 'A', so this case expects only the low byte of 01012 =
// 0x20A, which is 0x0A, '\n'. Unquoted text keeps its backslashes, and an unclosed quote is kept
// as a character.
TEST_F(ConfigTest, QuotedValuesAndEscapes) {
  UseConfig(
      "tab = \"a\\tb\"\n"
      "octal = \"\\101B\"\n"
      "controls = \"\\a\\b\\n\\r\\\\\\\"\"\n"
      "long_octal = \"\\1012\"\n"
      "plain = a\\tb\n"
      "half = \"open\n");
  EXPECT_EQ(Text("tab"), "atb");
  EXPECT_EQ(Text("octal"), "AB");
  EXPECT_EQ(Text("controls"), "\a\b\n\r\\\"");
  EXPECT_EQ(Text("long_octal"), "\n");  // 01012 keeps its low byte
  EXPECT_EQ(Text("plain"), "a\\tb");
  EXPECT_EQ(Text("half"), "\"open");
}

// The lookup needs room for the value plus its terminator: "12345" fails with ENOMEM in 5 bytes
// and returns its length, 5, in 6. config_text cuts the default to size-1 characters ("def" in 4)
// and gives "" for a null default.
TEST_F(ConfigTest, ValueTooLongForDestination) {
  UseConfig("name = 12345\n");
  char buf[5];
  errno = 0;
  EXPECT_EQ(config_lookup(config_cf_path(), "name", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOMEM);
  char fits[6];
  EXPECT_EQ(config_lookup(config_cf_path(), "name", fits, sizeof fits), 5);
  char dflt[4];
  EXPECT_STREQ(config_text("absent", "defaultvalue", dflt, sizeof dflt), "def");
  EXPECT_STREQ(config_text("absent", nullptr, dflt, sizeof dflt), "");
}

TEST_F(ConfigTest, ConditionalLines) {
  std::string host = HostName();
  ASSERT_FALSE(host.empty());
  UseConfig(
      "always = 1\n"
      "{localhost\n"
      "by_localhost = 1\n"
      "{" + Upper(host) + "}\n"
      "by_hostname = 1\n"
      "{ 127.0.0.1 }\n"
      "by_address = 1\n"
      "{!" + host + "\n"
      "negated_self = 1\n"
      "{no-such-host.invalid, other.invalid\n"
      "other_host = 1\n"
      "{!no-such-host.invalid\n"
      "negated_other = 1\n"
      "{other.invalid,!localhost}\n"
      "self_negated_later = 1\n"
      "{!other.invalid, localhost\n"
      "first_match_decides = 1\n"
      "{ !other.invalid, another.invalid }\n"
      "last_not_negated = 1\n"
      "{\n"
      "no_names = 1\n");
  struct Case {
    const char* name;
    bool used;
  } cases[] = {
      {"always", true},          {"by_localhost", true},        {"by_hostname", true},
      {"by_address", true},      {"negated_self", false},       {"other_host", false},
      {"negated_other", true},   {"self_negated_later", false}, {"first_match_decides", true},
      {"last_not_negated", false}, {"no_names", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.name), c.used ? "1" : "<missing>") << c.name;
}

// Direct lookups in another file also honour conditional lines and case-insensitive names. They
// return the raw value with its quotes, 8 characters for "\"quoted\"".
TEST_F(ConfigTest, ConditionalLinesApplyToDirectLookups) {
  std::string path = ConfigDir() + "/other.cf";
  qmapi_test::WriteFile(path,
                        "first = \"quoted\"\n"
                        "{!localhost\n"
                        "hidden = 1\n"
                        "{localhost\n"
                        "Shown = 2\n");
  char buf[64];
  EXPECT_EQ(config_lookup(path.c_str(), "FIRST", buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "\"quoted\"");  // no quote processing outside the cache
  EXPECT_EQ(config_lookup(path.c_str(), "hidden", buf, sizeof buf), -1);
  EXPECT_EQ(config_lookup(path.c_str(), "shown", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "2");
}

// A missing file gives -1, the same as a missing variable.
TEST_F(ConfigTest, DirectLookupOfMissingFileGivesUp) {
  char buf[16];
  std::string path = ConfigDir() + "/absent.cf";
  EXPECT_EQ(config_lookup(path.c_str(), "x", buf, sizeof buf), -1);
}

// A reload needs both an expire check and no lock file. A change made under the lock is skipped,
// and removing the lock alone does not reload. A config.cf that has disappeared empties the cache,
// so lookups give their defaults (0 here).
TEST_F(ConfigTest, ChangesWaitForTheLockFile) {
  UseConfig("qmgmt.timeout = 1\n");
  EXPECT_EQ(config_int("qmgmt.timeout", 0), 1);

  // A change made while the configuration directory is locked is not taken.
  qmapi_test::WriteFile(configdir_lck_path(), "");
  ASSERT_TRUE(config_dir_locked());
  ReplaceConfig("qmgmt.timeout = 2\n");
  config_cache_expire_check();
  EXPECT_EQ(config_int("qmgmt.timeout", 0), 1);

  // Nor is it taken the moment the lock goes: only at the next check.
  std::remove(configdir_lck_path());
  EXPECT_FALSE(config_dir_locked());
  EXPECT_EQ(config_int("qmgmt.timeout", 0), 1);
  config_cache_expire_check();
  EXPECT_EQ(config_int("qmgmt.timeout", 0), 2);

  // A file that disappears empties the cache.
  std::remove(ConfigCf().c_str());
  config_cache_expire_check();
  EXPECT_EQ(config_int("qmgmt.timeout", 0), 0);
}

}  // namespace

namespace {

// Three readers look up two names, one in upper case, while the main thread alternates drops and
// expire checks 200 times. The defaults equal the stored values, 5 and 6, so a read that finds the
// cache between loads still counts as right; only some other value counts as wrong.
TEST_F(ConfigTest, ConcurrentLookupsAndReloads) {
  UseConfig("qmgmt.timeout = 5\nqmgmt.connect_timeout = 6\n");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (config_int("qmgmt.timeout", 5) != 5) ++wrong;
        if (config_int("QMGMT.CONNECT_TIMEOUT", 6) != 6) ++wrong;
      }
    });
  for (int i = 0; i < 200; ++i) {
    // Odd rounds drop the cache and even rounds run the change check, so both reload paths race
    // with the readers.
    if (i % 2) config_cache_drop();
    else config_cache_expire_check();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
