#include "protocol/framing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/connection.h"
#include "protocol/negotiate.h"
#include "security/crypt_random.h"
#include "security/ct.h"
#include "security/md5.h"
#include "support/msglog.h"
#include "support/platform/net.h"

namespace {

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

size_t cipher_length(size_t n) { return n < 8 ? 8 : (n + 7) & ~size_t{7}; }

// Checks the checksum header of a password-mode message of n bytes (n of at
// least 20): the challenge echo first, then the digest over bytes 16..n-1.
int check_header(const rem_conn* c, const uint8_t* msg, size_t n) {
  if (!ct_equal(msg + 16, c->challenge, 4)) {
    msglog("511 Management - Incorrect Challenge");
    errno = EACCES;
    return -1;
  }
  uint8_t digest[16];
  md5(msg + 16, n - 16, digest);
  if (!ct_equal(digest, msg, 16)) {
    msglog("510 Management - Incorrect Data Checksum");
    errno = EACCES;
    return -1;
  }
  return 0;
}

}  // namespace

int enc_write(int fd, const void* message, int n, const des_key_schedule* ks, const uint8_t iv[8]) {
  const uint8_t* msg = static_cast<const uint8_t*>(message);
  if (n < 0) {
    errno = EINVAL;
    return -1;
  }
  if (n > FRAME_MAX) {
    int total = 0;
    while (total < n) {
      int piece = n - total > FRAME_MAX ? FRAME_MAX : n - total;
      int r = enc_write(fd, msg + total, piece, ks, iv);
      if (r < 0) return r;
      total += r;
    }
    return total;
  }
  // Header and ciphertext leave in one send.
  uint8_t frame[4 + FRAME_MAX];
  uint32_t len = static_cast<uint32_t>(n);
  frame[0] = static_cast<uint8_t>(len >> 24);
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
  size_t r = cipher_length(static_cast<size_t>(n));
  if (n < 8) {
    uint8_t block[8];
    if (n > 0) std::memcpy(block, msg, static_cast<size_t>(n));
    for (int i = n; i < 8; ++i) block[i] = static_cast<uint8_t>(random_word(1023, 2));
    des_pcbc_encrypt(block, frame + 4, 8, ks, iv, DES_ENCRYPT);
    secure_wipe(block, sizeof block);
  } else {
    des_pcbc_encrypt(msg, frame + 4, static_cast<size_t>(n), ks, iv, DES_ENCRYPT);
  }
  if (send_all(fd, frame, 4 + r) != 0) return -1;
  return n;
}

int enc_read(int fd, void* area, int length, const des_key_schedule* ks, const uint8_t iv[8],
             read_ahead* ra) {
  uint8_t* out = static_cast<uint8_t*>(area);
  if (length < 0) length = 0;
  if (ra->count > 0) {
    size_t take = ra->count < static_cast<size_t>(length) ? ra->count : static_cast<size_t>(length);
    std::memcpy(out, ra->data + ra->start, take);
    ra->start += take;
    ra->count -= take;
    if (ra->count == 0) ra->start = 0;
    return static_cast<int>(take);
  }
  if (length > FRAME_MAX) length = FRAME_MAX;

  uint8_t header[4];
  int got = recv_all(fd, header, 4);
  if (got <= 0) return got;
  int32_t n = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                   (uint32_t{header[2]} << 8) | uint32_t{header[3]});
  // The length is checked before anything else is received, so a peer can
  // neither make us wait for nor store more than one frame.
  if (n < 0 || n > FRAME_MAX) return -1;

  size_t r = cipher_length(static_cast<size_t>(n));
  uint8_t cipher[FRAME_MAX];
  got = recv_all(fd, cipher, r);
  if (got <= 0) return got;
  des_pcbc_encrypt(cipher, ra->data, r, ks, iv, DES_DECRYPT);

  size_t want = static_cast<size_t>(length);
  size_t have = static_cast<size_t>(n);
  if (want >= have) {
    std::memcpy(out, ra->data, have);
    secure_wipe(ra->data, r);
    return n;
  }
  std::memcpy(out, ra->data, want);
  ra->start = want;
  ra->count = have - want;
  return length;
}

void put_decimal(uint8_t field[DECIMAL_FIELD], int value) {
  char text[DECIMAL_FIELD + 1] = {};
  std::snprintf(text, sizeof text, "%d", value);
  std::memcpy(field, text, DECIMAL_FIELD);
}

int get_decimal(const uint8_t* field) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < DECIMAL_FIELD ? field[k] : uint8_t{0}; };
  while (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r')) ++i;
  bool negative = false;
  if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
  long long v = 0;
  while (at(i) >= '0' && at(i) <= '9') {
    v = v * 10 + (at(i++) - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

int wire_errno(int errval) {
  switch (errval) {
    case 1: return EACCES;
    case 2: return EAGAIN;
    case 4: return EBADF;
    case 9: return EEXIST;
    case 20: return EINVAL;
    case 21: return EFAULT;
    case 22: return EFBIG;
    case 23: return EINTR;
    case 24: return EIO;
    case 26: return EISDIR;
    case 27: return ENAMETOOLONG;
    case 29: return ENODEV;
    case 40: return ENOENT;
    case 41: return ENOMEM;
    case 42: return ENOSPC;
    case 43: return ENOTDIR;
    case 45: return ENXIO;
    case 47: return EPERM;
    case 48: return EPIPE;
    case 49: return ESPIPE;
    default: return errval;
  }
}

// Password-mode request on the wire (inside one frame):
//   0  16  MD5 of bytes 16..end
//   16  4  the connection's challenge
//   20  .  body: code letter, then the arguments
int send_request(rem_conn* c, uint8_t* message, size_t body_length, int line) {
  int r;
  if (c->negotiated) {
    r = stream_write_timed(c, message + CHECKSUM_HEADER, body_length);
  } else {
    size_t n = CHECKSUM_HEADER + body_length;
    if (n > static_cast<size_t>(INT_MAX)) {
      errno = EMSGSIZE;
      r = -1;
    } else {
      std::memcpy(message + 16, c->challenge, 4);
      md5(message + 16, n - 16, message);
      r = enc_write(c->fd, message, static_cast<int>(n), &c->write_ks, c->write_iv);
    }
  }
  if (r < 0) {
    int saved = errno;
    msglog("301 Internal warning: net write failed (line %d) -- %m", line);
    errno = saved;
    return -1;
  }
  return 0;
}

// Reply body (after the checksum header in password mode):
//   0   12  retval, decimal
//   12  12  errval, decimal wire error code
//   24   .  data of the data replies
int rx_rem_result(rem_conn* c) {
  uint8_t msg[RESULT_AREA];
  const uint8_t* body;
  size_t body_length;
  if (c->negotiated) {
    int n = stream_read_timed(c, msg, sizeof msg);
    if (n < 0) return n;
    if (n == 0) {
      msglog("343 writemarl Warning: Unexpected network connection close while waiting for result.");
      errno = EPIPE;
      return -1;
    }
    body = msg;
    body_length = static_cast<size_t>(n);
  } else {
    int n = enc_read(c->fd, msg, sizeof msg, &c->read_ks, c->read_iv, c->ahead);
    if (n <= 0) {
      if (n == 0) errno = EPIPE;
      int saved = errno;
      msglog("301 Internal warning: net read failed (line %d) -- %m", __LINE__);
      errno = saved;
      return -1;
    }
    if (n < 32) {
      msglog("401 Internal error: short packet - %d bytes (rx_rem_result)", n);
      errno = EINVAL;
      return -1;
    }
    if (check_header(c, msg, static_cast<size_t>(n)) != 0) return -1;
    body = msg + CHECKSUM_HEADER;
    body_length = static_cast<size_t>(n) - CHECKSUM_HEADER;
  }
  if (body_length < DECIMAL_FIELD) {
    msglog("401 Internal error: short packet - no retval (rx_rem_result)");
    errno = EINVAL;
    return -1;
  }
  int retval = get_decimal(body);
  if (body_length < REPLY_HEADER) {
    msglog("401 Internal error: short packet - no errval (rx_rem_result)");
    errno = EINVAL;
    return -1;
  }
  errno = wire_errno(get_decimal(body + DECIMAL_FIELD));
  return retval;
}

int rx_rem_read(rem_conn* c, void* area, int count) {
  if (count < 0) count = 0;
  // No reply can be longer than one frame, so neither is the work area.
  const size_t overhead = CHECKSUM_HEADER + REPLY_HEADER;
  size_t want = static_cast<size_t>(count) + overhead;
  if (want > FRAME_MAX) want = FRAME_MAX;
  std::vector<uint8_t> work;
  try {
    work.resize(want);
  } catch (const std::bad_alloc&) {
    msglog("701 FATAL: can't allocate memory");
    errno = ENOMEM;
    return -1;
  }
  int n = c->negotiated ? stream_read_timed(c, work.data(), want)
                        : enc_read(c->fd, work.data(), static_cast<int>(want), &c->read_ks,
                                   c->read_iv, c->ahead);
  if (n < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return -1;
    int saved = errno;
    msglog("301 Internal warning: net read failed (line %d) -- %m", __LINE__);
    errno = saved;
    return -1;
  }
  if (n == 0) {
    errno = EPIPE;
    return -1;
  }
  const uint8_t* body = work.data();
  size_t body_length = static_cast<size_t>(n);
  if (!c->negotiated) {
    if (static_cast<size_t>(n) < overhead) {
      msglog("401 Internal error: short packet - %d bytes (rx_rem_read)", n);
      errno = EINVAL;
      return -1;
    }
    if (check_header(c, work.data(), static_cast<size_t>(n)) != 0) return -1;
    body += CHECKSUM_HEADER;
    body_length -= CHECKSUM_HEADER;
  }
  // A negotiated body shorter than the retval field reads the field's
  // missing bytes as zeros rather than from beyond the message.
  uint8_t field[DECIMAL_FIELD] = {};
  std::memcpy(field, body, body_length < DECIMAL_FIELD ? body_length : size_t{DECIMAL_FIELD});
  int retval = get_decimal(field);
  if (body_length < REPLY_HEADER) {
    msglog("401 Internal error: short packet - no errval (rx_rem_read)");
    errno = EINVAL;
    return -1;
  }
  errno = wire_errno(get_decimal(body + DECIMAL_FIELD));
  if (retval < 0) return retval;
  size_t data_length = body_length - REPLY_HEADER;
  if (data_length > static_cast<size_t>(count)) data_length = static_cast<size_t>(count);
  std::memcpy(area, body + REPLY_HEADER, data_length);
  return static_cast<int>(data_length);
}

// File status data (12 bytes):
//   0  4  size, unsigned, most significant byte first
//   4  4  modification time, seconds since 1970 UTC, most significant first
//   8  2  mode bits, most significant byte first
//   10 2  unused
int rx_rem_stat(rem_conn* c, struct stat* status) {
  uint8_t data[16];
  int r = rx_rem_read(c, data, sizeof data);
  if (r == -1) return -1;
  if (r != 12) {
    if (r != 0) msglog("401 Internal error: short packet - %d bytes (rx_rem_stat)", r);
    errno = EINVAL;
    return -1;
  }
  auto be32 = [](const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  std::memset(status, 0, sizeof *status);
  status->st_size = static_cast<off_t>(be32(data));
  status->st_mtime = static_cast<time_t>(be32(data + 4));
  status->st_mode = static_cast<mode_t>((data[8] << 8) | data[9]);
  return 0;
}
