// A firewall reached over IPv6, end to end on ::1: qmc's bracketed address
// (on the command line and in a profile), the library's connect, the
// description, and the gateway-control connection, which the library opens
// to the address that answered the management connection.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

#include "common/testenv.h"
#include "gateway.h"
#include "qmc_run.h"

namespace {

using namespace qmc_test;

bool HaveIpv6Loopback() {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return WSACleanup(), false;
#else
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
#endif
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
#if defined(_WIN32)
  closesocket(fd);
  WSACleanup();
#else
  close(fd);
#endif
  return ok;
}

TEST(QmcIpv6, LoopbackEndToEnd) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  qmsim::Options options;
  options.listen_address = "::1";
  options.host_address = "::1";
  Firewall fw("correct horse", options);
  const std::string where = "[::1]:" + std::to_string(fw.port());

  Result info = RunQmc({"--host", where, "--password-file", fw.password_file(), "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("firewall     " + where), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("address      ::1"), std::string::npos) << info.out;

  // Without brackets an IPv6 address takes no port of its own: --port gives it.
  Result bare = RunQmc({"--host", "::1", "--port", std::to_string(fw.port()), "--password-file",
                        fw.password_file(), "gateway", "status"});
  EXPECT_EQ(bare.status, 0) << bare.err;

  std::string profile = qmapi_test::MakeTempDir("profile") + "/hosts";
  qmapi_test::WriteFile(profile, "branch " + where + " " + fw.password_file() + "\n");
  Result json = RunQmc({"--host", "branch", "--json", "info"}, {{"QMC_PROFILE", profile}});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(HasField(json.out, "address", "\"::1\"")) << json.out;
  EXPECT_TRUE(HasField(json.out, "port", std::to_string(fw.port()))) << json.out;

  // The listing's words are the gateway's own, IPv6 endpoints included.
  qmsim::SimConnection c;
  c.service = "ssh";
  c.field2 = "[2001:db8::7]:50022";
  c.field3 = "[2001:db8::1]:22";
  c.id = 9;
  c.start = 1000;
  fw.server().gateway().SetConnections({c});
  int greetings = fw.server().gateway().Counters().greetings;
  Result listing =
      RunQmc({"--host", "branch", "--json", "gateway", "connections"}, {{"QMC_PROFILE", profile}});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(HasField(listing.out, "field2", "\"[2001:db8::7]:50022\"")) << listing.out;
  EXPECT_GT(fw.server().gateway().Counters().greetings, greetings);
}

}  // namespace
