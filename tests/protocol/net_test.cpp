// The socket layer under the client: time-outs reported as ETIMEDOUT, no
// SIGPIPE, the peer's address as text, name resolution.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include "common/sockets.h"
#include "protocol/channel.h"
#include "support/platform/net.h"

namespace {

using qmapi_test::CloseSocket;

// A connected pair over loopback: a client socket and the accepted one.
struct Loopback {
  // The port starts at 0 and ListenLoopback fills it in. The client's connect is started before
  // the accept, which then waits up to 5000 ms for it.
  Loopback() {
    unsigned short port = 0;
    listener = qmapi_test::ListenLoopback(1, &port);
    client = plat_socket_tcp();
    EXPECT_EQ(plat_connect_start(client, qmapi_test::LoopbackAddress(), port), 0);
    server = qmapi_test::AcceptWithin(listener, 5000);
  }
  ~Loopback() {
    CloseSocket(client);
    // server is -1 when a test has already closed it itself, so it is closed only when it is not
    // negative.
    if (server >= 0) CloseSocket(server);
    CloseSocket(listener);
  }
  int listener, client, server;
};

TEST(Net, ReceiveTimeOutIsETIMEDOUT) {
  Loopback l;
  // Sets a 200 ms receive timeout. With no data from the peer, the blocking receive must fail with
  // ETIMEDOUT.
  ASSERT_EQ(plat_set_recv_timeout(l.client, 200), 0);
  char b;
  auto start = std::chrono::steady_clock::now();
  // errno is cleared so the check sees only what plat_recv set.
  errno = 0;
  EXPECT_EQ(plat_recv(l.client, &b, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The lower bound is 50 ms below the 200 ms that was set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // A non-blocking socket keeps its "no data yet".
  ASSERT_EQ(plat_set_nonblocking(l.client, true), 0);
  errno = 0;
  // Once the socket is non-blocking, the same empty receive reports EAGAIN or EWOULDBLOCK instead
  // of ETIMEDOUT.
  EXPECT_EQ(plat_recv(l.client, &b, 1), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  // Nothing is readable, so the 50 ms wait returns 0. The send buffer is empty, so the socket is
  // writable at once.
  EXPECT_EQ(plat_wait_readable(l.client, 50), 0);
  EXPECT_GT(plat_wait_writable(l.client, 50), 0);
}

TEST(Net, SendToAClosedPeerFailsWithoutASignal) {
  Loopback l;
  // Setting the field to -1 keeps the Loopback destructor from closing the descriptor a second
  // time.
  CloseSocket(l.server);
  l.server = -1;
  std::string data(65536, 'x');
  ssize_t r = 0;
  // The early sends can succeed into the local buffer before the peer's reset arrives, so this
  // sends 64 KiB chunks up to 50 times and stops at the first failure. A raised SIGPIPE would kill
  // the test process instead.
  for (int i = 0; i < 50 && r >= 0; ++i) r = plat_send(l.client, data.data(), data.size());
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Net, PeerAddressAndResolution) {
  Loopback l;
  char text[PLAT_ADDR_TEXT];
  ASSERT_EQ(plat_peer_address(l.client, text, sizeof text), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(plat_socket_error(l.client), 0);

  plat_addr list[kMaxHostAddresses];
  size_t count = 0;
  char canon[256];
  ASSERT_EQ(plat_resolve("localhost", list, kMaxHostAddresses, &count, canon, sizeof canon), 0);
  ASSERT_GE(count, 1u);
  plat_addr v4, v6;
  ASSERT_TRUE(parse_host_address("127.0.0.1", &v4));
  ASSERT_TRUE(parse_host_address("::1", &v6));
  bool loopback = false;
  for (size_t i = 0; i < count; ++i)
    loopback |= std::memcmp(list[i].bytes, list[i].family == plat_family::ipv4 ? v4.bytes : v6.bytes,
                            list[i].family == plat_family::ipv4 ? 4 : 16) == 0;
  EXPECT_TRUE(loopback);
  EXPECT_GT(std::string(canon).size(), 0u);
}

// Brackets are accepted around IPv6 text only. A port suffix, an unmatched bracket, a bracketed
// IPv4 address, a non-hex digit, a host name, empty brackets and nine groups are all refused. The
// family column is checked only for accepted rows.
TEST(HostText, AddressesInNumbers) {
  struct Case {
    const char* text;
    bool ok;
    plat_family family;
  } cases[] = {
      {"10.0.0.1", true, plat_family::ipv4},        {"::1", true, plat_family::ipv6},
      {"[::1]", true, plat_family::ipv6},           {"2001:db8::1", true, plat_family::ipv6},
      {"[2001:db8::1]", true, plat_family::ipv6},   {"::ffff:10.0.0.1", true, plat_family::ipv6},
      {"[::1]:418", false, plat_family::ipv6},      {"::1]", false, plat_family::ipv6},
      {"[10.0.0.1]", false, plat_family::ipv4},     {"2001:db8::g", false, plat_family::ipv6},
      {"fw1.example.net", false, plat_family::ipv4}, {"[]", false, plat_family::ipv6},
      {"1:2:3:4:5:6:7:8:9", false, plat_family::ipv6},
  };
  for (const Case& c : cases) {
    plat_addr a{};
    EXPECT_EQ(parse_host_address(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.family, c.family) << c.text;
    }
  }
  // For 2001:db8::1, the first byte is 0x20 and the last is 0x01. This shows the brackets are
  // stripped and the bytes are stored most significant first.
  plat_addr a{};
  ASSERT_TRUE(parse_host_address("[2001:db8::1]", &a));
  EXPECT_EQ(a.bytes[0], 0x20);
  EXPECT_EQ(a.bytes[15], 0x01);
}

// A name's addresses are tried in turn: one that refuses (nothing listens on
// ::1 at the port, or the machine has no IPv6) gives way to the next.
TEST(Net, EachAddressInTurnUntilOneAnswers) {
  unsigned short port = 0;
  // The listener is on the IPv4 loopback only. ::1 is listed first, so success with an IPv4 peer
  // address shows the refused first address was skipped.
  int listener = qmapi_test::ListenLoopback(4, &port);
  plat_addr list[2];
  ASSERT_TRUE(parse_host_address("::1", &list[0]));
  ASSERT_TRUE(parse_host_address("127.0.0.1", &list[1]));
  int fd = tcp_connect_any(list, 2, port, deadline_after(10), nullptr);
  ASSERT_GE(fd, 0) << errno;
  char text[PLAT_ADDR_TEXT];
  ASSERT_EQ(plat_peer_address(fd, text, sizeof text), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  CloseSocket(fd);
  CloseSocket(listener);
  // None answers: the last attempt's error.
  errno = 0;
  EXPECT_EQ(tcp_connect_any(list, 2, port, deadline_after(10), nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // No time left: nothing is tried.
  EXPECT_EQ(tcp_connect_any(list, 2, port, deadline_after(0), nullptr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
