// Encrypted records over a socket pair: record layout checked against an
// independent decoder built on OpenSSL, partial transfers, tampering, and
// the length check that comes before any ciphertext is received.
#include "security/strenc.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testenv.h"
#include "crypto_testutil.h"
#include "security/strenc_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

const Bytes kMaterial = pattern(68, 3);

// What a peer derives from the keying material, computed with OpenSSL.
struct PeerKeys {
  uint8_t auth[16], ivs[16], key[16];
  PeerKeys() {
    unsigned n = 16;
    auto mac = [&](const char* label, uint8_t* out) {
      HMAC(EVP_md5(), kMaterial.data(), static_cast<int>(kMaterial.size()),
           reinterpret_cast<const uint8_t*>(label), std::strlen(label), out, &n);
    };
    mac("Authentication", auth);
    mac("IV Key", ivs);
    mac("One Encryption Key", key);
  }
};

// A socket pair with both sides' contexts: `tx` writes on fds[0] and `rx`
// reads on fds[1], the second context of one side facing the first of the
// other, as on a real connection.
struct Link {
  int fds[2] = {-1, -1};
  StreamContext *tx = nullptr, *rx = nullptr, *spare_tx = nullptr, *spare_rx = nullptr;
  explicit Link(int selector = 'D', bool second = false) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    StreamContext *a1 = nullptr, *a2 = nullptr, *b1 = nullptr, *b2 = nullptr;
    EXPECT_EQ(
        strenc_setup(&a1, &a2, kMaterial.data(), kMaterial.size(), selector, nullptr, &strenc_des),
        1);
    EXPECT_EQ(
        strenc_setup(&b1, &b2, kMaterial.data(), kMaterial.size(), selector, nullptr, &strenc_des),
        1);
    tx = second ? a2 : a1;
    spare_tx = second ? a1 : a2;
    rx = second ? b2 : b1;
    spare_rx = second ? b1 : b2;
  }
  ~Link() {
    for (StreamContext** c : {&tx, &rx, &spare_tx, &spare_rx}) strenc_free(c);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  ssize_t write(const Bytes& b) { return strenc_write(fds[0], b.data(), b.size(), tx); }
  Bytes raw(size_t n) {  // the bytes on the wire, bypassing the record layer
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fds[1], b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += r;
    }
    b.resize(got);
    return b;
  }
  void inject(const Bytes& b) {
    ASSERT_EQ(send(fds[0], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  Bytes read_all(size_t n, size_t chunk = 65536) {
    Bytes out;
    std::vector<uint8_t> buf(chunk);
    while (out.size() < n) {
      ssize_t r = strenc_read(fds[1], buf.data(), buf.size(), rx);
      if (r <= 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
  }
  size_t queued() {  // bytes waiting in the receiving socket
    int n = 0;
    struct pollfd p = {fds[1], POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    Bytes b(1 << 20);
    n = static_cast<int>(recv(fds[1], b.data(), b.size(), MSG_PEEK | MSG_DONTWAIT));
    return n < 0 ? 0 : n;
  }
};

void set_receive_timeout(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

// Decodes records as a peer would, with OpenSSL, and checks each MAC over
// length | ciphertext | running count.
struct ReferenceReader {
  int selector;
  bool second;
  PeerKeys k;
  uint8_t iv[8];
  uint32_t count = 0;
  ReferenceReader(int sel, bool sec) : selector(sel), second(sec) {
    std::memcpy(iv, k.ivs + (second ? 8 : 0), 8);
    if (second) k.auth[0] ^= 1;
  }
  // Returns the plaintext of the record at the front of `wire`, erasing it.
  Bytes take(Bytes& wire) {
    EXPECT_GE(wire.size(), 8u);
    size_t n = wire[6] << 8 | wire[7];
    size_t c = n < 8 ? 8 : (n + 7) / 8 * 8;
    EXPECT_GE(wire.size(), 8 + c);
    Bytes macd(wire.begin() + 6, wire.begin() + 8 + c);
    for (int s = 24; s >= 0; s -= 8) macd.push_back(static_cast<uint8_t>(count >> s));
    uint8_t mac[16];
    unsigned ml = 16;
    HMAC(EVP_md5(), k.auth, 16, macd.data(), macd.size(), mac, &ml);
    EXPECT_EQ(Bytes(mac, mac + 6), Bytes(wire.begin(), wire.begin() + 6)) << "count " << count;
    Bytes ct(wire.begin() + 8, wire.begin() + 8 + c);
    Bytes key(k.key, k.key + 8);
    if (selector == 'R') {
      key.resize(5);
      binkey(key.data(), k.key, 5);
    }
    Bytes plain =
        crypto_test::OpenSslCipher(selector == 'R' ? "RC2-CBC" : "DES-CBC", key, Bytes(iv, iv + 8),
                                   ct, false, selector == 'R' ? 40 : 0);
    std::memcpy(iv, ct.data() + c - 8, 8);  // chained into the next record
    count += static_cast<uint32_t>(n);
    wire.erase(wire.begin(), wire.begin() + 8 + c);
    plain.resize(n);
    return plain;
  }
};

struct Direction {
  int selector;
  bool second;
};

class StrencWire : public ::testing::TestWithParam<Direction> {};

// 1, 9 and 16385 bytes: a padded block, a zero-filled last block, and two
// records; each one's MAC covers the count of the bytes before it.
TEST_P(StrencWire, RecordsDecodeIndependently) {
  Link link(GetParam().selector, GetParam().second);
  ReferenceReader ref(GetParam().selector, GetParam().second);
  const Bytes one = pattern(1), nine = pattern(9, 5), big = pattern(16385, 9);
  ASSERT_EQ(link.write(one), 1);
  Bytes wire = link.raw(16);
  ASSERT_EQ(wire.size(), 16u);
  EXPECT_EQ(wire[6], 0);
  EXPECT_EQ(wire[7], 1);
  EXPECT_EQ(ref.take(wire), one);

  ASSERT_EQ(link.write(nine), 9);
  wire = link.raw(24);
  EXPECT_EQ(ref.take(wire), nine);

  ASSERT_EQ(link.write(big), 16385);
  wire = link.raw(8 + 16384 + 8 + 8);
  ASSERT_EQ(wire.size(), 16408u);
  EXPECT_EQ(wire[6], 0x40);
  EXPECT_EQ(wire[7], 0x00);
  Bytes got = ref.take(wire);
  Bytes last = ref.take(wire);
  got.insert(got.end(), last.begin(), last.end());
  EXPECT_EQ(got, big);
  EXPECT_EQ(link.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, StrencWire,
                         ::testing::Values(Direction{'D', false}, Direction{'D', true},
                                           Direction{'R', false}, Direction{'R', true}));

TEST(Strenc, RoundTripAcrossRecordBoundaries) {
  Link link('R');
  Bytes all;
  for (size_t n : {1, 7, 8, 9, 100, 16383, 16384, 16385, 40000}) {
    Bytes b = pattern(n, static_cast<uint8_t>(n));
    std::thread w([&] { EXPECT_EQ(link.write(b), static_cast<ssize_t>(n)); });
    EXPECT_EQ(link.read_all(n, 5000), b) << n;
    w.join();
  }
}

TEST(Strenc, ShortRecordsArePaddedWithRandomBytes) {
  Link a, b;
  const Bytes one = pattern(1);
  ASSERT_EQ(a.write(one), 1);
  ASSERT_EQ(b.write(one), 1);
  EXPECT_NE(a.raw(16), b.raw(16));  // same keys, same IV, same byte
}

TEST(Strenc, SmallBufferReadsDeliverOneRecordWithoutReceivingAgain) {
  Link link;
  const Bytes msg = pattern(30);
  ASSERT_EQ(link.write(msg), 30);
  shutdown(link.fds[0], SHUT_WR);  // a receive now would see the end
  uint8_t buf[15];
  Bytes got;
  for (size_t want : {10, 10, 15}) {
    ssize_t r = strenc_read(link.fds[1], buf, want, link.rx);
    ASSERT_EQ(r, 10);
    got.insert(got.end(), buf, buf + r);
  }
  EXPECT_EQ(got, msg);
  EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), 0);
}

TEST(Strenc, PartialReceivesResume) {
  Link link;
  const Bytes msg = pattern(100);
  ASSERT_EQ(link.write(msg), 100);
  Bytes wire = link.raw(8 + 104);
  ASSERT_EQ(fcntl(link.fds[1], F_SETFL, O_NONBLOCK), 0);
  uint8_t buf[200];
  size_t sent = 0;
  for (size_t cut : {3, 8, 50}) {  // inside the header, at its end, in the ciphertext
    link.inject(Bytes(wire.begin() + sent, wire.begin() + cut));
    sent = cut;
    errno = 0;
    EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  link.inject(Bytes(wire.begin() + 50, wire.end()));
  ASSERT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), 100);
  EXPECT_EQ(Bytes(buf, buf + 100), msg);
}

// A writer whose socket fills up: every failed write is repeated with the
// same request once the socket is writable, as the timed write does.  The
// reader starts only after the first failure, so there always is one.
TEST(Strenc, PartialSendsResume) {
  Link link('R');
  int small = 4096;
  ASSERT_EQ(setsockopt(link.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(fcntl(link.fds[0], F_SETFL, O_NONBLOCK), 0);
  const Bytes msg = pattern(3 * 16384 + 100);
  Bytes got;
  std::thread reader;
  size_t done = 0;
  int failures = 0;
  while (done < msg.size()) {
    ssize_t r = strenc_write(link.fds[0], msg.data() + done, msg.size() - done, link.tx);
    if (r > 0) {
      done += r;
      continue;
    }
    struct pollfd p = {link.fds[0], POLLOUT, 0};
    if (errno != EWOULDBLOCK) {
      ADD_FAILURE() << "errno " << errno;
      break;
    }
    if (failures++ == 0) reader = std::thread([&] { got = link.read_all(msg.size(), 3000); });
    if (poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "the socket never became writable";
      break;
    }
  }
  shutdown(link.fds[0], SHUT_WR);  // ends the reader however the writer ended
  ASSERT_GT(failures, 0);
  reader.join();
  EXPECT_EQ(got, msg);
}

enum Tamper { kMac, kCiphertext, kLength };

class StrencTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(StrencTamper, ChangedRecordsAreRefused) {
  Link link;
  ASSERT_EQ(link.write(pattern(20)), 20);
  Bytes wire = link.raw(8 + 24);
  switch (GetParam()) {
    case kMac:
      wire[2] ^= 0x10;
      break;
    case kCiphertext:
      wire[8 + 13] ^= 0x01;
      break;
    case kLength:
      wire[7] = 17;  // still 24 ciphertext bytes
      break;
  }
  link.inject(wire);
  uint8_t buf[64];
  errno = 0;
  EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

INSTANTIATE_TEST_SUITE_P(, StrencTamper, ::testing::Values(kMac, kCiphertext, kLength));

// A header claiming more than a record may hold, or nothing, is refused as
// soon as the header is in: no ciphertext is awaited for it (the receive
// time-out would report ETIMEDOUT) and none is consumed.
TEST(Strenc, HostileLengthIsRefusedBeforeAnyCiphertext) {
  for (uint16_t n : {uint16_t{65535}, uint16_t{16385}, uint16_t{0}}) {
    Link link;
    set_receive_timeout(link.fds[1], 2000);
    Bytes hdr = {1, 2, 3, 4, 5, 6, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    link.inject(hdr);
    link.inject(Bytes(40, 0xAA));
    uint8_t buf[64];
    errno = 0;
    EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), -1) << n;
    EXPECT_EQ(errno, EMSGSIZE) << n;
    EXPECT_EQ(link.queued(), 40u) << n;
  }
}

TEST(Strenc, ReceiveTimeOutIsReportedAsSuch) {
  Link link;
  set_receive_timeout(link.fds[1], 100);
  uint8_t buf[8];
  errno = 0;
  EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(Strenc, WithoutAContextNothingMoves) {
  uint8_t buf[8] = {};
  errno = 0;
  EXPECT_EQ(strenc_write(0, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, ENOBUFS);
  errno = 0;
  EXPECT_EQ(strenc_read(0, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(errno, ENOBUFS);
  StreamContext* c = nullptr;
  strenc_free(&c);
  strenc_free(nullptr);
}

TEST(Strenc, RegularFilesCarryRecordsToo) {
  const std::string path = qmapi_test::MakeTempDir("strenc") + "/records";
  StreamContext *w1 = nullptr, *w2 = nullptr, *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(strenc_setup(&w1, &w2, kMaterial.data(), kMaterial.size(), 'D', nullptr, nullptr), 1);
  ASSERT_EQ(strenc_setup(&r1, &r2, kMaterial.data(), kMaterial.size(), 'D', nullptr, nullptr), 1);
  const Bytes msg = pattern(20000);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(strenc_write(fd, msg.data(), msg.size(), w1), 20000);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Bytes got;
  uint8_t buf[4096];
  ssize_t r;
  while ((r = strenc_read(fd, buf, sizeof buf, r1)) > 0) got.insert(got.end(), buf, buf + r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(got, msg);
  close(fd);
  for (StreamContext** c : {&w1, &w2, &r1, &r2}) strenc_free(c);
}

TEST(Strenc, PeerCloseReadsAsZero) {
  Link link;
  close(link.fds[0]);
  link.fds[0] = -1;
  uint8_t buf[8];
  EXPECT_EQ(strenc_read(link.fds[1], buf, sizeof buf, link.rx), 0);
}

}  // namespace
