// Frames over a socket pair, the decimal fields and the host-text parsing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sockets.h"
#include "protocol/channel.h"
#include "protocol/framing.h"
#include "security/des.h"
#include "support/platform/net.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for the framing tests: sv_[0] and sv_[1] are the two ends of one connected stream, and
// both ends share one key schedule and iv_. A frame written on one end is checked raw, or read
// back through enc_read with ra_, on the other end.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmapi_test::StreamPair(sv_), 0);
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    des_set_key(key, &ks_);
    ra_ = std::make_unique<read_ahead>();
    // Bounds each receive on sv_[1], so a frame shorter than a test expects ends the loop in Raw
    // instead of leaving the test waiting.
    plat_set_recv_timeout(sv_[1], 5000);
  }
  void TearDown() override {
    qmapi_test::CloseSocket(sv_[0]);
    qmapi_test::CloseSocket(sv_[1]);
  }
  int Pending() const { return qmapi_test::BytesWaiting(sv_[1]); }
  // Loops because a stream receive can return fewer bytes than asked. It stops early on close or
  // error and returns only what arrived, so callers must check the size.
  Bytes Raw(size_t n) const {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = qmapi_test::ReceiveSome(sv_[1], b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // Reads the 4-byte big-endian length prefix. A short read yields 0xFFFFFFFF, which matches no
  // length these tests expect.
  uint32_t Header() const {
    Bytes h = Raw(4);
    return h.size() == 4 ? (uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3]) : 0xFFFFFFFF;
  }
  // Uses the same schedule and the fixed iv_ for every frame, so each frame decrypts on its own.
  Bytes Decrypt(const Bytes& c) const {
    Bytes p(c.size());
    des_pcbc_encrypt(c.data(), p.data(), c.size(), &ks_, iv_, DES_DECRYPT);
    return p;
  }

  int sv_[2];
  des_key_schedule ks_;
  const uint8_t iv_[8] = {};
  std::unique_ptr<read_ahead> ra_;
};

// The header carries the plain length, while the cipher text is padded to a multiple of 8 with at
// least one block. For example, 0 becomes 8, 9 becomes 16 and 100 becomes 104.
TEST_F(Frames, SizesOnTheWire) {
  struct Case {
    int n;
    size_t cipher;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {100, 104}, {16384, 16384}};
  for (const Case& c : cases) {
    Bytes msg(static_cast<size_t>(c.n), 0xAB);
    ASSERT_EQ(enc_write(sv_[0], msg.data(), c.n, &ks_, iv_), c.n);
    EXPECT_EQ(Header(), static_cast<uint32_t>(c.n));
    Bytes plain = Decrypt(Raw(c.cipher));
    ASSERT_EQ(plain.size(), c.cipher);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.n), msg);
    // Longer messages are completed with zeros (short ones with random bytes).
    if (c.n >= 8) {
      for (size_t i = static_cast<size_t>(c.n); i < c.cipher; ++i) EXPECT_EQ(plain[i], 0) << c.n;
    }
    // Nothing may follow the cipher text: a frame is exactly the header plus the padded bytes.
    EXPECT_EQ(Pending(), 0);
  }
}

// 16385 bytes go out as a full 16384-byte frame, then a frame with header 1 and one 8-byte block.
// The reader runs on its own thread so the peer drains while enc_write is still sending.
TEST_F(Frames, LongMessagesSplitAtTheFrameLimit) {
  Bytes msg(16385);
  // Varying bytes make a shifted or misplaced split show up in the comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31);
  std::thread reader([&] {
    EXPECT_EQ(Header(), 16384u);
    Bytes first = Decrypt(Raw(16384));
    EXPECT_EQ(Header(), 1u);
    Bytes second = Decrypt(Raw(8));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), msg.begin()));
    EXPECT_EQ(second[0], msg[16384]);
  });
  EXPECT_EQ(enc_write(sv_[0], msg.data(), 16385, &ks_, iv_), 16385);
  reader.join();
}

// Each frame restarts from the same IV, so 12 bytes give 4 header bytes plus 16 cipher bytes, 20
// in all, and both frames are identical.
TEST_F(Frames, SameMessageSameCiphertext) {
  const char msg[] = "twelve bytes";
  ASSERT_EQ(enc_write(sv_[0], msg, 12, &ks_, iv_), 12);
  ASSERT_EQ(enc_write(sv_[0], msg, 12, &ks_, iv_), 12);
  Bytes a = Raw(20), b = Raw(20);
  EXPECT_EQ(a, b);
}

// The first message is 30 bytes (32 cipher bytes) and the second is 9 bytes (16 cipher bytes).
// After the first read, the rest of frame one sits in ra_, and the socket still holds only the
// second frame's 20 bytes.
TEST_F(Frames, ReadAheadDeliversTheRestWithoutTheSocket) {
  Bytes first(30), second(9, 0x77);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>('a' + i % 26);
  ASSERT_EQ(enc_write(sv_[1], first.data(), 30, &ks_, iv_), 30);
  ASSERT_EQ(enc_write(sv_[1], second.data(), 9, &ks_, iv_), 9);
  const int second_frame = 4 + 16;

  auto pending = [&] { return qmapi_test::BytesWaiting(sv_[0]); };
  uint8_t area[64];
  ASSERT_EQ(enc_read(sv_[0], area, 10, &ks_, iv_, ra_.get()), 10);
  EXPECT_EQ(Bytes(area, area + 10), Bytes(first.begin(), first.begin() + 10));
  EXPECT_EQ(pending(), second_frame);
  ASSERT_EQ(enc_read(sv_[0], area, 10, &ks_, iv_, ra_.get()), 10);
  EXPECT_EQ(Bytes(area, area + 10), Bytes(first.begin() + 10, first.begin() + 20));
  // Asks for 15 but gets 10: a read never runs past the end of the buffered frame into the next
  // one.
  ASSERT_EQ(enc_read(sv_[0], area, 15, &ks_, iv_, ra_.get()), 10);
  EXPECT_EQ(Bytes(area, area + 10), Bytes(first.begin() + 20, first.end()));
  EXPECT_EQ(pending(), second_frame);
  ASSERT_EQ(enc_read(sv_[0], area, 64, &ks_, iv_, ra_.get()), 9);
  EXPECT_EQ(Bytes(area, area + 9), second);
}

// The lengths 0x7FFFFFFF, 16385 (one over the frame limit) and 0xFFFFFFFF are each refused.
// Exactly the 4 header bytes are taken, so 'D' is still the next byte on the socket.
TEST_F(Frames, InvalidHeaderConsumesOnlyTheHeader) {
  for (Bytes header : {Bytes{0x7F, 0xFF, 0xFF, 0xFF}, Bytes{0x00, 0x00, 0x40, 0x01}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
    header.push_back('D');
    ASSERT_EQ(qmapi_test::SendSome(sv_[1], header.data(), header.size()), 5);
    uint8_t area[16];
    EXPECT_EQ(enc_read(sv_[0], area, 16, &ks_, iv_, ra_.get()), -1);
    ASSERT_EQ(qmapi_test::ReceiveSome(sv_[0], area, 1), 1);
    EXPECT_EQ(area[0], 'D');
  }
}

// A partial header followed by end of stream reads as a close (0), not as an error (-1).
TEST_F(Frames, PeerClosingGivesZero) {
  uint8_t area[16];
  ASSERT_EQ(qmapi_test::SendSome(sv_[1], "\0\0", 2), 2);
  qmapi_test::ShutdownSending(sv_[1]);
  EXPECT_EQ(enc_read(sv_[0], area, 16, &ks_, iv_, ra_.get()), 0);
}

// The 0xEE fill proves put_decimal writes all 12 bytes: the digits, then zeros. get_decimal skips
// leading whitespace, takes an optional sign and stops at the first non-digit. It gives 0 when
// there are no digits and clamps to the int range.
TEST(DecimalFields, WriteAndRead) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "0"}, {42, "42"}, {-1, "-1"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
  for (const Case& c : cases) {
    uint8_t field[12];
    std::memset(field, 0xEE, sizeof field);
    put_decimal(field, c.value);
    std::string expect(c.text);
    expect.resize(12, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), expect);
    EXPECT_EQ(get_decimal(field), c.value);
  }
  struct Read {
    const char* field;
    int value;
  } reads[] = {{"  17abc", 17}, {"+5", 5}, {"x12", 0}, {"", 0}, {"-", 0}, {"\t-3 4", -3},
               {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const Read& r : reads) {
    uint8_t field[12] = {};
    std::memcpy(field, r.field, std::strlen(r.field));
    EXPECT_EQ(get_decimal(field), r.value) << r.field;
  }
  // Twelve digits fill the field: the thirteenth byte is never read.
  uint8_t full[13] = {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '7'};
  // The twelve ones already exceed the int range, so the result is clamped.
  EXPECT_EQ(get_decimal(full), 2147483647);
}

// Listed wire values map to local errno values, while values outside the table, including 0 and
// negatives, pass through unchanged.
TEST(WireErrors, Table) {
  struct Case {
    int errval, err;
  } cases[] = {{1, EACCES}, {2, EAGAIN}, {4, EBADF}, {9, EEXIST}, {20, EINVAL}, {21, EFAULT},
               {22, EFBIG}, {23, EINTR}, {24, EIO}, {26, EISDIR}, {27, ENAMETOOLONG},
               {29, ENODEV}, {40, ENOENT}, {41, ENOMEM}, {42, ENOSPC}, {43, ENOTDIR},
               {45, ENXIO}, {47, EPERM}, {48, EPIPE}, {49, ESPIPE}, {0, 0}, {3, 3}, {-7, -7}, {50, 50}};
  for (const Case& c : cases) EXPECT_EQ(wire_errno(c.errval), c.err) << c.errval;
}

// Each of the four parts may be decimal, octal with a leading 0, or hex with 0x, and must be at
// most 255. Trailing spaces or tabs are allowed, but leading blanks and any other trailing text
// are not. "08" fails because 8 is not an octal digit.
TEST(HostText, DottedAddresses) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not a dotted address
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},     {"0x7f.0.0.01", "127.0.0.1"}, {"0377.0X10.010.9", "255.16.8.9"},
      {"1.2.3.4 \t", "1.2.3.4"},    {"0.0.0.0", "0.0.0.0"},       {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},       {"256.1.1.1", nullptr},       {"08.1.1.1", nullptr},
      {"0x.1.1.1", nullptr},        {"1..2.3", nullptr},          {"1.2.3.4x", nullptr},
      {"host.example", nullptr},    {"", nullptr},                {" 1.2.3.4", nullptr},
      {"0x100.1.1.1", nullptr},     {"1.2.3.4 x", nullptr},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    bool ok = parse_dotted_ipv4(c.text, &a);
    EXPECT_EQ(ok, c.address != nullptr) << "'" << c.text << "'";
    if (ok && c.address) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);  // network order
      const std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                               std::to_string(b[2]) + "." + std::to_string(b[3]);
      EXPECT_EQ(text, c.address);
    }
  }
}

// Names from 1 to 255 characters pass when made of the characters shown here. A space or a
// semicolon makes the name fail.
TEST(HostText, CanonicalNames) {
  EXPECT_TRUE(canonical_name_ok("fw-1.example_net.com"));
  EXPECT_TRUE(canonical_name_ok("a/b"));
  EXPECT_TRUE(canonical_name_ok(std::string(255, 'a').c_str()));
  EXPECT_FALSE(canonical_name_ok(std::string(256, 'a').c_str()));
  EXPECT_FALSE(canonical_name_ok(""));
  EXPECT_FALSE(canonical_name_ok("bad name"));
  EXPECT_FALSE(canonical_name_ok("semi;colon"));
}

}  // namespace
