// The firewall's self-description texts read by plain functions.
#include "api/sysinfo_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "qmapi/qmadmin.h"

namespace {

// A file time no clock shows gives no offset rather than an overflow.
TEST(SysinfoText, TimeOffsetFromFileTime) {
  const long now = 1800000000;
  EXPECT_EQ(info_time_offset(now, now - 30), 30);
  EXPECT_EQ(info_time_offset(now, now + 30), -30);
  for (long modified : {0L, -1L, LONG_MIN, LONG_MAX, 253402300800L})
    EXPECT_EQ(info_time_offset(now, modified), 0) << modified;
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
