// The lock file's line and the process ids it names.
#include "api/lock_line.h"

#include <gtest/gtest.h>

#include <string>

#include "support/platform/process.h"

namespace {

// lock_parse_pid returns 0 for every word it refuses: values past 2147483647, negatives, zero, and
// empty or non-numeric words. A leading run of digits such as "412abc" still yields 412.
TEST(LockLine, ProcessIds) {
  const struct {
    const char* word;
    long pid;
  } cases[] = {
      {"412", 412},       {"2147483647", 2147483647}, {"2147483648", 0}, {"4294967295", 0},
      {"-1", 0},          {"0", 0},                   {"", 0},           {"x", 0},
      {"412abc", 412},    {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_parse_pid(c.word), c.pid) << c.word;
  // The liveness check itself refuses what would wrap in its cast.
  EXPECT_FALSE(plat_process_alive(4294967295L));
  EXPECT_FALSE(plat_process_alive(-1));
  EXPECT_TRUE(plat_process_alive(plat_getpid()));
}

TEST(LockLine, Words) {
  LockLine lock;
  ASSERT_TRUE(lock_parse_line("ws1 412 917000000\n", lock));
  EXPECT_EQ(lock.host, "ws1");
  EXPECT_EQ(lock.holder, 412);
  EXPECT_TRUE(lock.has_connect_time);
  EXPECT_EQ(lock.connect_time, 917000000);
  // Leading blanks and a tab separate the words. Reusing the same LockLine shows that a parse
  // clears the connect fields the earlier line had set.
  ASSERT_TRUE(lock_parse_line("  ws1\t412", lock));
  EXPECT_EQ(lock.pid, "412");
  EXPECT_EQ(lock.connect, "");
  EXPECT_FALSE(lock.has_connect_time);
  // A line of blanks fails and still leaves host empty.
  EXPECT_FALSE(lock_parse_line(" \r\n", lock));
  EXPECT_EQ(lock.host, "");
}

}  // namespace
