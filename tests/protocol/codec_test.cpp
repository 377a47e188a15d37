// The wire codec on its own: bytes in, messages out and back, with every
// truncation, every out-of-range length and every failed check reported as
// what it is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/codec.h"
#include "security/strenc.h"
#include "security/strenc_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills n bytes with (i * 37 + 11) truncated to a byte, so neighbouring bytes differ and a shifted
// or dropped byte changes the result. For example, i = 0 gives 11, and i = 7 gives 270, which is
// stored as 14.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

class FrameCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed key, so every test decodes with the same schedule that encoded the frame.
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    des_set_key(key, &ks_);
  }
  Bytes Encode(const Bytes& m) {
    Bytes wire(codec_frame_size(m.size()));
    // codec_frame_encode returns how many bytes it wrote, and that count must equal
    // codec_frame_size, or the sizing and the writing disagree.
    EXPECT_EQ(codec_frame_encode(m.data(), m.size(), &ks_, wire.data()), wire.size());
    return wire;
  }
  codec_outcome Decode(const Bytes& wire, size_t n, Bytes* out, size_t* consumed,
                       codec_fault* fault) {
    // The decoder writes through a raw pointer, so the buffer gets the largest size a frame may
    // carry. It is cut to the decoded length only on complete, so other outcomes leave it
    // full-size.
    out->assign(FRAME_MAX, 0);
    size_t len = 0;
    codec_outcome o = codec_frame_decode(wire.data(), n, &ks_, out->data(), &len, consumed, fault);
    if (o == codec_outcome::complete) out->resize(len);
    return o;
  }
  des_key_schedule ks_;
};

TEST_F(FrameCodec, RoundTripsAndNeedsEveryByte) {
  // The sizes sit on both sides of the eight-byte DES block and include the empty message and the
  // largest one allowed.
  for (size_t n : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, size_t{44}, size_t{FRAME_MAX}}) {
    const Bytes m = Pattern(n);
    Bytes wire = Encode(m);
    // Two frames back to back: the first is decoded alone.
    Bytes two = wire;
    two.insert(two.end(), wire.begin(), wire.end());
    Bytes out;
    size_t consumed = 0;
    codec_fault fault;
    // Decoding the doubled buffer shows the decoder stops at the first frame's end instead of
    // reading into the second.
    ASSERT_EQ(Decode(two, two.size(), &out, &consumed, &fault), codec_outcome::complete) << n;
    EXPECT_EQ(out, m) << n;
    EXPECT_EQ(consumed, wire.size()) << n;
    // Each shorter prefix asks for more and consumes nothing.
    for (size_t cut = 0; cut < wire.size(); cut += (cut < 64 ? 1 : 997)) {
      // A value the decoder never produces, so any write to consumed on need_more shows up.
      consumed = 99;
      EXPECT_EQ(Decode(wire, cut, &out, &consumed, &fault), codec_outcome::need_more) << n << "/" << cut;
      EXPECT_EQ(consumed, 99u);
    }
  }
}

TEST_F(FrameCodec, LengthOutOfRangeIsMalformedFromTheHeaderAlone) {
  // Each of these four-byte headers is rejected with no body after it, so the check runs before
  // the decoder waits for more bytes.
  const Bytes headers[] = {{0x00, 0x00, 0x40, 0x01}, {0x7F, 0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 0},
                           {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const Bytes& h : headers) {
    Bytes out;
    size_t consumed = 0;
    codec_fault fault = codec_fault::none;
    EXPECT_EQ(Decode(h, h.size(), &out, &consumed, &fault), codec_outcome::malformed);
    EXPECT_EQ(fault, codec_fault::frame_length);
  }
}

TEST(SealCodec, ChecksInOrderLengthEchoDigest) {
  const uint8_t challenge[4] = {1, 2, 3, 4};
  const uint8_t other[4] = {1, 2, 3, 5};
  // Forty-four ASCII '0' bytes are sealed with the challenge. That gives a well-formed message,
  // and each case below breaks exactly one thing.
  Bytes m(20 + 24, '0');
  codec_seal(m.data(), m.size(), challenge);
  Bytes flipped = m;
  // The bit is flipped after sealing, so length and echo still pass and only the digest check can
  // catch it.
  flipped[30] ^= 0x01;
  Bytes echo = m;
  codec_seal(echo.data(), echo.size(), other);  // right digest, wrong echo
  struct Case {
    const Bytes* message;
    size_t n;
    codec_outcome outcome;
    codec_fault fault;
  } cases[] = {
      {&m, m.size(), codec_outcome::complete, codec_fault::none},
      {&m, 19, codec_outcome::malformed, codec_fault::short_message},
      {&echo, echo.size(), codec_outcome::malformed, codec_fault::challenge_echo},
      {&flipped, flipped.size(), codec_outcome::malformed, codec_fault::digest},
  };
  for (const Case& c : cases) {
    codec_fault fault = codec_fault::none;
    EXPECT_EQ(codec_check_seal(c.message->data(), c.n, challenge, &fault), c.outcome);
    // On failure, the fault is printed as text so the mismatch is readable.
    EXPECT_EQ(fault, c.fault) << codec_fault_text(fault);
  }
}

TEST(ChallengeCodec, ExactlyFortyFourBytesWithTheirDigest) {
  Bytes m(44, 0);
  const uint8_t challenge[4] = {9, 8, 7, 6};
  // The retval and errval fields are ASCII text at offsets 20 and 32. Zero bytes after each text
  // end it within its field.
  std::memcpy(m.data() + 20, "-2", 2);
  std::memcpy(m.data() + 32, "40", 2);
  codec_seal(m.data(), m.size(), challenge);
  codec_challenge c{};
  codec_fault fault;
  ASSERT_EQ(codec_challenge_decode(m.data(), m.size(), &c, &fault), codec_outcome::complete);
  EXPECT_EQ(0, std::memcmp(c.challenge, challenge, 4));
  EXPECT_EQ(c.retval, -2);
  EXPECT_EQ(c.errval, 40);
  Bytes longer = m;
  longer.push_back(0);
  // A 45-byte message fails on length even though its first 44 bytes are a valid sealed challenge,
  // so the size must be exactly 44.
  EXPECT_EQ(codec_challenge_decode(longer.data(), longer.size(), &c, &fault), codec_outcome::malformed);
  EXPECT_EQ(fault, codec_fault::challenge_length);
  // The length is right again, so flipping a high bit at byte 40 leaves the digest as the only
  // failing check.
  m[40] ^= 0x80;
  EXPECT_EQ(codec_challenge_decode(m.data(), m.size(), &c, &fault), codec_outcome::malformed);
  EXPECT_EQ(fault, codec_fault::digest);
}

// Two sides built from the same keying material, as the two ends of a
// connection are.
class RecordCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t material[64];
    for (size_t i = 0; i < sizeof material; ++i) material[i] = static_cast<uint8_t>(i * 7 + 3);
    // Both contexts come from identical material and the same 'R' argument. What send_ seals,
    // recv_ must then open in step.
    ASSERT_EQ(strenc_setup(&send_, &unused_a_, material, sizeof material, 'R', nullptr, nullptr), 1);
    ASSERT_EQ(strenc_setup(&recv_, &unused_b_, material, sizeof material, 'R', nullptr, nullptr), 1);
  }
  void TearDown() override {
    for (StreamContext** c : {&send_, &recv_, &unused_a_, &unused_b_}) strenc_free(c);
  }
  Bytes Encode(const Bytes& plain) {
    Bytes wire(codec_record_size(plain.size()));
    EXPECT_EQ(codec_record_encode(plain.data(), plain.size(), send_, wire.data()), wire.size());
    return wire;
  }
  codec_outcome Decode(const Bytes& wire, Bytes* out, codec_fault* fault, size_t* consumed) {
    out->assign(STRENC_MAX_RECORD, 0);
    size_t len = 0;
    codec_outcome o = codec_record_decode(wire.data(), wire.size(), recv_, out->data(), &len,
                                          consumed, fault);
    if (o == codec_outcome::complete) out->resize(len);
    return o;
  }
  // The receiving context's chaining state, which failures must not move.
  Bytes State() const {
    // The snapshot is the eight IV bytes followed by count, low byte first. For example, count
    // 0x01020304 adds 04 03 02 01.
    Bytes s(recv_->iv, recv_->iv + 8);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(recv_->count >> (8 * i)));
    return s;
  }
  StreamContext *send_ = nullptr, *recv_ = nullptr, *unused_a_ = nullptr, *unused_b_ = nullptr;
};

TEST_F(RecordCodec, RecordsChainAndFailuresLeaveTheContextAlone) {
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{24}, size_t{STRENC_MAX_RECORD}}) {
    const Bytes plain = Pattern(n);
    const Bytes wire = Encode(plain);
    // The snapshot is taken after encoding, because only the receiving side must stay unchanged
    // across the failed decodes.
    const Bytes before = State();
    Bytes out;
    size_t consumed = 0;
    codec_fault fault;
    // Truncated: more is needed and nothing moves.
    Bytes cut(wire.begin(), wire.end() - 1);
    EXPECT_EQ(Decode(cut, &out, &fault, &consumed), codec_outcome::need_more) << n;
    // Tampered: the MAC fails and nothing moves.
    Bytes tampered = wire;
    // Flipping a bit in the final byte breaks the MAC while the header length stays valid.
    tampered[wire.size() - 1] ^= 0x01;
    EXPECT_EQ(Decode(tampered, &out, &fault, &consumed), codec_outcome::malformed) << n;
    EXPECT_EQ(fault, codec_fault::record_mac);
    EXPECT_EQ(State(), before) << n;
    // The genuine record still decodes: the failures consumed nothing.
    ASSERT_EQ(Decode(wire, &out, &fault, &consumed), codec_outcome::complete) << n;
    EXPECT_EQ(out, plain) << n;
    EXPECT_EQ(consumed, wire.size());
  }
  // A replayed record fails: the count moved on.
  const Bytes again = Encode(Pattern(9));
  Bytes out;
  size_t consumed = 0;
  codec_fault fault;
  ASSERT_EQ(Decode(again, &out, &fault, &consumed), codec_outcome::complete);
  // The first decode advanced recv_'s count, so the same bytes now fail the MAC instead of
  // decoding twice.
  EXPECT_EQ(Decode(again, &out, &fault, &consumed), codec_outcome::malformed);
  EXPECT_EQ(fault, codec_fault::record_mac);
}

TEST_F(RecordCodec, LengthOutOfRangeIsMalformedFromTheHeaderAlone) {
  for (uint16_t length : {uint16_t{0}, uint16_t{16385}, uint16_t{65535}}) {
    Bytes header(8, 0);
    // The length sits in header bytes 6 and 7, high byte first. Every other header byte is zero.
    header[6] = static_cast<uint8_t>(length >> 8);
    header[7] = static_cast<uint8_t>(length);
    Bytes out;
    size_t consumed = 0;
    codec_fault fault;
    EXPECT_EQ(Decode(header, &out, &fault, &consumed), codec_outcome::malformed) << length;
    EXPECT_EQ(fault, codec_fault::record_length);
  }
}

TEST(ReplyCodec, BodiesAndStatusData) {
  codec_fault fault_;
  Bytes body(24, 0);
  // The body holds retval "3" at offset 0 and errval "0" at offset 12, zero-padded, then three
  // data bytes "abc". That gives 27 bytes in all.
  std::memcpy(body.data(), "3", 1);
  std::memcpy(body.data() + 12, "0", 1);
  body.insert(body.end(), {'a', 'b', 'c'});
  struct Case {
    size_t n;
    long limit;
    codec_outcome outcome;
    codec_fault fault;
  } cases[] = {
      {27, -1, codec_outcome::complete, codec_fault::none},
      {27, 3, codec_outcome::complete, codec_fault::none},
      {27, 2, codec_outcome::malformed, codec_fault::data_too_long},
      {24, 0, codec_outcome::complete, codec_fault::none},
      {23, -1, codec_outcome::malformed, codec_fault::no_errval},
      {11, -1, codec_outcome::malformed, codec_fault::no_retval},
  };
  // A limit of -1 accepts the three data bytes as a limit of 3 does, and a limit of 2 rejects
  // them. At 24 bytes there is no data. Cutting into the errval field at offset 23 gives
  // no_errval, and cutting into retval at 11 gives no_retval.
  for (const Case& c : cases) {
    codec_reply r{};
    codec_fault fault = codec_fault::none;
    EXPECT_EQ(codec_reply_decode(body.data(), c.n, c.limit, &r, &fault), c.outcome) << c.n << "/" << c.limit;
    EXPECT_EQ(fault, c.fault) << c.n << "/" << c.limit;
    if (c.outcome == codec_outcome::complete) {
      EXPECT_EQ(r.retval, 3);
      // Everything past the 24 bytes of fields counts as data, so 27 bytes give a data_length of
      // 3.
      EXPECT_EQ(r.data_length, c.n - 24);
    }
  }
  // Fields as a sender writes them, and what noise looks like.
  struct Field {
    const char* text;
    size_t length;
    bool ok;
  } fields[] = {{"0", 1, true},          {"-2147483648", 11, true}, {"", 0, false},
                {"-", 1, false},         {" 5", 2, false},          {"5x", 2, false},
                {"123456789012", 12, false}};
  for (const Field& f : fields) {
    // Zero fill ends each text inside its 12-byte field. The last case fills all 12 bytes, and it
    // is rejected.
    Bytes b(24, 0);
    std::memcpy(b.data(), "0", 1);
    std::memcpy(b.data() + 12, f.text, f.length);
    EXPECT_EQ(codec_reply_fields_check(b.data(), b.size(), &fault_) == codec_outcome::complete, f.ok)
        << f.text;
  }
  const uint8_t data[13] = {0, 1, 0x11, 0x70, 0x38, 0x6D, 0x43, 0x80, 0x81, 0xA4, 0, 0, 0};
  struct stat st;
  codec_fault fault;
  ASSERT_EQ(codec_stat_decode(data, 12, &st, &fault), codec_outcome::complete);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(st.st_mode, 0100644u);
  // Exactly 12 bytes are accepted. One byte fewer or one more gives stat_length.
  for (size_t n : {size_t{11}, size_t{13}}) {
    EXPECT_EQ(codec_stat_decode(data, n, &st, &fault), codec_outcome::malformed);
    EXPECT_EQ(fault, codec_fault::stat_length);
  }
}

}  // namespace
