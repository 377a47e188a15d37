// The firewall's self-description texts read by plain functions.
#include "api/sysinfo_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "qmapi/qmadmin.h"

namespace {

// A file time no clock shows gives no offset rather than an overflow.
TEST(SysinfoText, TimeOffsetFromFileTime) {
  const long now = 1800000000;
  EXPECT_EQ(info_time_offset(now, now - 30), 30);
  EXPECT_EQ(info_time_offset(now, now + 30), -30);
  std::vector<long> never = {0L, -1L, LONG_MIN};
  // Times after the year 9999, where long holds them (not where it has 32
  // bits, as on Windows: there LONG_MAX is a date of 2038).
  const long long after_9999 = 253402300800LL;
  if (after_9999 <= LONG_MAX) {
    never.push_back(static_cast<long>(after_9999));
    never.push_back(LONG_MAX);
  }
  for (long modified : never) EXPECT_EQ(info_time_offset(now, modified), 0) << modified;
}

TEST(SysinfoText, VersionLines) {
  FirewallSystemInfo info;
  ASSERT_EQ(info_apply_version_line("Quellan Firewall V5.1.2: QA300-A fw", info), 0);
  EXPECT_EQ(info.m_MajorVersion, 5);
  EXPECT_EQ(info.m_PatchVersion, 2);
  EXPECT_EQ(info.m_ModelClass, 4);
  EXPECT_TRUE(info.m_bHaltAllowed);
  ASSERT_EQ(info_apply_version_line("V99999999.7: QF200-x", info), 0);
  EXPECT_EQ(info.m_MajorVersion, 0xffff);
  EXPECT_EQ(info.m_ModelClass, 1);
  EXPECT_FALSE(info.m_bHaltAllowed);
  errno = 0;
  EXPECT_EQ(info_apply_version_line("no version here", info), -1);
  EXPECT_EQ(errno, EFAULT);
}

}  // namespace
