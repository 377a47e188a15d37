// qmc's configuration lock commands against an emulated firewall.
#include <gtest/gtest.h>

#include <sys/stat.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <string>

#include "common/testenv.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;

namespace {

// This machine's name, as a lock's holder gives it.
std::string HostName() {
#if defined(_WIN32)
  // Winsock has to be started before gethostname can be called on Windows.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  // Zero-filled, and gethostname is given one byte less than the buffer, so the name stays
  // terminated even when it is cut short.
  char host[257] = {0};
  gethostname(host, sizeof host - 1);
#if defined(_WIN32)
  WSACleanup();
#endif
  return host;
}

TEST(QmcLock, TakeReleaseAndForeignHolders) {
  Firewall fw;
  // The test reads and writes the lock file directly in the emulated firewall's state directory,
  // to check what qmc wrote and to play a holder on another machine.
  std::string lockfile = fw.server().layout().state + "/lockfile.pk";
  const std::string host = HostName();

  EXPECT_EQ(qmc_test::RunOn(fw, {"lock", "status"}).out, "unlocked\n");
  Result take = qmc_test::RunOn(fw, {"lock", "take"});
  ASSERT_EQ(take.status, 0) << take.err;
  // The file starts with the holder's host name followed by a space.
  EXPECT_EQ(qmapi_test::ReadFile(lockfile).rfind(host + " ", 0), 0u);
  // qmc has ended, so on this workstation the lock is stale.
  Result stale = qmc_test::RunOn(fw, {"--json", "lock", "status"});
  EXPECT_TRUE(HasField(stale.out, "stale", "true")) << stale.out;
  EXPECT_TRUE(HasField(stale.out, "holder_host", "\"" + host + "\"")) << stale.out;
  EXPECT_EQ(qmc_test::RunOn(fw, {"lock", "release"}).status, 0);
  struct stat st;
  EXPECT_NE(stat(lockfile.c_str(), &st), 0);

  // A holder with another host and process, which qmc reports as "process 4242 on elsewhere".
  qmapi_test::WriteFile(lockfile, "elsewhere 4242 1000\n");
  EXPECT_EQ(qmc_test::RunOn(fw, {"lock", "status"}).out, "locked by process 4242 on elsewhere\n");
  // Neither take nor release touches another holder's lock without --force; the file is still byte
  // for byte the same afterwards.
  for (const char* verb : {"take", "release"}) {
    Result r = qmc_test::RunOn(fw, {"lock", verb});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  }
  EXPECT_EQ(qmapi_test::ReadFile(lockfile), "elsewhere 4242 1000\n");
  EXPECT_EQ(qmc_test::RunOn(fw, {"lock", "release", "--force"}).status, 0);
  EXPECT_NE(stat(lockfile.c_str(), &st), 0);
  // Once no lock file is left, release only reports that.
  EXPECT_EQ(qmc_test::RunOn(fw, {"lock", "release"}).out, "not locked\n");
}

}  // namespace
