// The socket layer under the client: time-outs reported as ETIMEDOUT, no
// SIGPIPE, the peer's address as text, name resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "peer.h"
#include "support/platform/net.h"

namespace {

// A connected pair over loopback: a client socket and the accepted one.
struct Loopback {
  Loopback() {
    unsigned short port = 0;
    listener = peer::BindLoopback(1, &port);
    client = plat_socket_tcp();
    EXPECT_EQ(plat_connect_start(client, htonl(INADDR_LOOPBACK), port), 0);
    server = accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    close(client);
    if (server >= 0) close(server);
    close(listener);
  }
  int listener, client, server;
};

TEST(Net, ReceiveTimeOutIsETIMEDOUT) {
  Loopback l;
  ASSERT_EQ(plat_set_recv_timeout(l.client, 200), 0);
  char b;
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(plat_recv(l.client, &b, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // A non-blocking socket keeps its "no data yet".
  ASSERT_EQ(plat_set_nonblocking(l.client, true), 0);
  errno = 0;
  EXPECT_EQ(plat_recv(l.client, &b, 1), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(plat_wait_readable(l.client, 50), 0);
  EXPECT_GT(plat_wait_writable(l.client, 50), 0);
}

TEST(Net, SendToAClosedPeerFailsWithoutASignal) {
  Loopback l;
  close(l.server);
  l.server = -1;
  std::string data(65536, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 50 && r >= 0; ++i) r = plat_send(l.client, data.data(), data.size());
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Net, PeerAddressAndResolution) {
  Loopback l;
  char text[32];
  ASSERT_EQ(plat_peer_address(l.client, text, sizeof text), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(plat_socket_error(l.client), 0);

  uint32_t address = 0;
  char canon[256];
  ASSERT_EQ(plat_resolve_ipv4("localhost", &address, canon, sizeof canon), 0);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_GT(std::string(canon).size(), 0u);
}

}  // namespace
