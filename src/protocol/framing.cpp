/*
 * Moves password-mode frames over a blocking socket. enc_write cuts a message into pieces of at
 * most FRAME_MAX bytes, encodes each with codec_frame_encode and sends it whole. enc_read receives
 * the 4-byte header, lets codec_frame_decode judge it, then receives the rest of the frame. The
 * decrypted message lands in the caller's read_ahead buffer, and what the caller's area cannot
 * hold stays there for the next enc_read, which serves it without touching the socket. Both loops
 * retry a send or receive interrupted by a signal.
 */
#include "protocol/framing.h"

#include <cerrno>
#include <cstring>

#include "security/ct.h"
#include "support/platform/net.h"

namespace {

// Advances past partial sends until all n bytes have gone; any error other than EINTR returns -1
// with errno from the send.
int send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = plat_send(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// 1 when all n bytes arrived, 0 when the peer closed first, -1 on error.
int recv_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = plat_recv(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

}  // namespace

int enc_write(int fd, const void* message, int n, const des_key_schedule* ks, const uint8_t*) {
  const uint8_t* msg = static_cast<const uint8_t*>(message);
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  int total = 0;
  // A do-while, so a message of 0 bytes still leaves as one frame; 40000 bytes leave as frames of
  // 16384, 16384 and 7232.
  do {
    size_t piece = static_cast<size_t>(n - total) < FRAME_MAX ? static_cast<size_t>(n - total)
                                                             : size_t{FRAME_MAX};
    // Header and ciphertext leave in one send.
    uint8_t frame[FRAME_WIRE_MAX];
    size_t wire = codec_frame_encode(msg + total, piece, ks, frame);
    int r = send_all(fd, frame, wire);
    secure_wipe(frame, wire);
    if (r != 0) return -1;
    total += static_cast<int>(piece);
  } while (total < n);
  return n;
}

int enc_read(int fd, void* area, int length, const des_key_schedule* ks, const uint8_t*,
             read_ahead* ra) {
  uint8_t* out = static_cast<uint8_t*>(area);
  if (length < 0) length = 0;
  // Leftover bytes of the previous frame are served first. With 24 left and a length of 20, 20
  // bytes are copied, start advances by 20 and 4 stay.
  if (ra->count > 0) {
    size_t take = ra->count < static_cast<size_t>(length) ? ra->count : static_cast<size_t>(length);
    std::memcpy(out, ra->data + ra->start, take);
    ra->start += take;
    ra->count -= take;
    if (ra->count == 0) ra->start = 0;
    return static_cast<int>(take);
  }

  uint8_t frame[FRAME_WIRE_MAX];
  int got = recv_all(fd, frame, FRAME_HEADER);
  // Returns 0 when the peer closed before a whole header arrived.
  if (got <= 0) return got;
  size_t have = FRAME_HEADER;
  size_t n = 0, consumed = 0;
  codec_fault fault;
  for (;;) {
    codec_outcome o = codec_frame_decode(frame, have, ks, ra->data, &n, &consumed, &fault);
    if (o == codec_outcome::complete) break;
    if (o == codec_outcome::malformed) {
      errno = EPROTO;
      return -1;
    }
    // The header is valid: the rest of the frame's size is known.
    int32_t len = static_cast<int32_t>((uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) |
                                       (uint32_t{frame[2]} << 8) | uint32_t{frame[3]});
    // A need_more outcome means the header is valid, so len is within 0..16384. For len 44 the
    // frame is 4 + 48 bytes, so 48 more are received and the next decode completes.
    size_t want = codec_frame_size(static_cast<size_t>(len)) - have;
    got = recv_all(fd, frame + have, want);
    if (got <= 0) return got;
    have += want;
  }
  size_t give = static_cast<size_t>(length) < n ? static_cast<size_t>(length) : n;
  std::memcpy(out, ra->data, give);
  // Bytes beyond the caller's length wait in read_ahead; a message delivered in full is wiped from
  // the buffer.
  if (give < n) {
    ra->start = give;
    ra->count = n - give;
  } else {
    secure_wipe(ra->data, n);
  }
  return static_cast<int>(give);
}
