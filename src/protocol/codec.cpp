/*
 * Implements the wire codec for both channel modes. In password mode, a frame is a 4-byte
 * big-endian length followed by a PCBC-encrypted message. That message carries a 16-byte MD5
 * digest and the 4-byte challenge echo at the front. In negotiated mode, a record is a truncated
 * HMAC-MD5, a 2-byte length and a ciphertext produced by the StreamContext's block mode. A
 * record's MAC also covers a byte count that both ends advance by each record's length. Decoders
 * report need_more until a whole unit is buffered, malformed with a codec_fault, or complete with
 * the bytes consumed, so a caller can feed them a growing buffer.
 */
#include "protocol/codec.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "security/crypt_random.h"
#include "security/ct.h"
#include "security/hmac.h"
#include "security/md5.h"

namespace {

// Rounds up to whole 8-byte cipher blocks, with at least one block: 0 and 5 give 8, 8 gives 8, 9
// gives 16.
size_t cipher_length(size_t n) { return n < 8 ? 8 : (n + 7) & ~size_t{7}; }

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The fault pointer may be null, and each of these three helpers then only returns the outcome.
codec_outcome fail(codec_fault* fault, codec_fault why) {
  if (fault) *fault = why;
  return codec_outcome::malformed;
}

codec_outcome ok(codec_fault* fault) {
  if (fault) *fault = codec_fault::none;
  return codec_outcome::complete;
}

codec_outcome more(codec_fault* fault) {
  if (fault) *fault = codec_fault::none;
  return codec_outcome::need_more;
}

// The record MAC over length | ciphertext | count, built in a scratch area
// because the count is not on the wire.
void record_mac(const StreamContext* ctx, const uint8_t length[2], const uint8_t* cipher, size_t c,
                uint8_t mac[16]) {
  // The scratch area holds the largest record's ciphertext plus the 2 length bytes and the 4 count
  // bytes.
  uint8_t scratch[2 + STRENC_MAX_RECORD + 4];
  scratch[0] = length[0];
  scratch[1] = length[1];
  std::memcpy(scratch + 2, cipher, c);
  put_be32(scratch + 2 + c, ctx->count);
  hmac_md5(scratch, 2 + c + 4, ctx->auth_key, sizeof ctx->auth_key, mac);
}

}  // namespace

const char* codec_fault_text(codec_fault fault) {
  switch (fault) {
    case codec_fault::none: return "no fault";
    case codec_fault::frame_length: return "frame length out of range";
    case codec_fault::record_length: return "record length out of range";
    case codec_fault::record_mac: return "record MAC mismatch";
    case codec_fault::short_message: return "message shorter than its checksum header";
    case codec_fault::challenge_echo: return "wrong challenge echo";
    case codec_fault::digest: return "wrong digest";
    case codec_fault::challenge_length: return "challenge message of the wrong length";
    case codec_fault::no_retval: return "reply without retval";
    case codec_fault::no_errval: return "reply without errval";
    case codec_fault::data_too_long: return "reply longer than requested";
    case codec_fault::stat_length: return "status reply of the wrong length";
    case codec_fault::field_format: return "reply field not a decimal number";
  }
  return "unknown fault";
}

// snprintf writes at most DECIMAL_FIELD characters and a terminator into text, which starts
// zeroed. Copying DECIMAL_FIELD bytes therefore leaves zero bytes after the digits, and a value
// too wide for the field is cut off.
void put_decimal(uint8_t field[DECIMAL_FIELD], int value) {
  char text[DECIMAL_FIELD + 1] = {};
  std::snprintf(text, sizeof text, "%d", value);
  std::memcpy(field, text, DECIMAL_FIELD);
}

// Reads like strtol without touching bytes past the field, since at() yields 0 beyond it. Leading
// white space and one sign are allowed, and parsing stops at the first non-digit. The running
// value is held at INT_MAX+1 so it cannot overflow. After the sign it is clamped to INT_MAX, while
// a negative result reaches INT_MIN exactly; "  -12" gives -12.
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

// Maps the peer's error codes to local errno values; any code not listed is returned unchanged.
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

size_t codec_frame_size(size_t n) { return FRAME_HEADER + cipher_length(n); }

size_t codec_frame_encode(const uint8_t* message, size_t n, const des_key_schedule* ks,
                          uint8_t* out) {
  static const uint8_t kZeroIv[8] = {};
  // The header carries the plain length n, not the ciphertext length; the decoder recomputes the
  // padded size from n.
  put_be32(out, static_cast<uint32_t>(n));
  // A message shorter than one block is padded with random bytes to 8, and the block is wiped
  // after use. Callers must give out room for codec_frame_size(n) bytes.
  if (n < 8) {
    uint8_t block[8];
    if (n > 0) std::memcpy(block, message, n);
    for (size_t i = n; i < 8; ++i) block[i] = static_cast<uint8_t>(random_word(1023, 2));
    des_pcbc_encrypt(block, out + FRAME_HEADER, 8, ks, kZeroIv, DES_ENCRYPT);
    secure_wipe(block, sizeof block);
  } else {
    des_pcbc_encrypt(message, out + FRAME_HEADER, n, ks, kZeroIv, DES_ENCRYPT);
  }
  return codec_frame_size(n);
}

codec_outcome codec_frame_decode(const uint8_t* in, size_t in_length, const des_key_schedule* ks,
                                 uint8_t* message, size_t* message_length, size_t* consumed,
                                 codec_fault* fault) {
  static const uint8_t kZeroIv[8] = {};
  // Every frame is decrypted from the same fixed IV, so no chaining state carries from one frame
  // to the next.
  if (in_length < FRAME_HEADER) return more(fault);
  int32_t n = static_cast<int32_t>(be32(in));
  // Checked before the frame is waited for, so that a peer can neither make
  // us wait for nor store more than one frame.
  if (n < 0 || n > FRAME_MAX) return fail(fault, codec_fault::frame_length);
  size_t r = cipher_length(static_cast<size_t>(n));
  if (in_length < FRAME_HEADER + r) return more(fault);
  // Decrypting the whole ciphertext in place of the caller's area needs r
  // bytes of room; r never exceeds FRAME_MAX for a valid n of 8 or more,
  // and is 8 below that.
  des_pcbc_encrypt(in + FRAME_HEADER, message, r, ks, kZeroIv, DES_DECRYPT);
  // The padding bytes past n are wiped, so the caller's area holds only the n message bytes.
  if (r > static_cast<size_t>(n)) secure_wipe(message + n, r - static_cast<size_t>(n));
  *message_length = static_cast<size_t>(n);
  *consumed = FRAME_HEADER + r;
  return ok(fault);
}

// The digest covers everything from byte 16 on, the challenge included, and is written into bytes
// 0 to 15. The message must be at least 20 bytes long.
void codec_seal(uint8_t* message, size_t n, const uint8_t challenge[4]) {
  std::memcpy(message + 16, challenge, 4);
  md5(message + 16, n - 16, message);
}

codec_outcome codec_check_seal(const uint8_t* message, size_t n, const uint8_t challenge[4],
                               codec_fault* fault) {
  if (n < CHECKSUM_HEADER) return fail(fault, codec_fault::short_message);
  // The echo is checked before the digest. Both comparisons run in constant time.
  if (!ct_equal(message + 16, challenge, 4)) return fail(fault, codec_fault::challenge_echo);
  uint8_t digest[16];
  md5(message + 16, n - 16, digest);
  if (!ct_equal(digest, message, 16)) return fail(fault, codec_fault::digest);
  return ok(fault);
}

codec_outcome codec_challenge_decode(const uint8_t* message, size_t n, codec_challenge* out,
                                     codec_fault* fault) {
  // The layout is digest in bytes 0 to 15, challenge in 16 to 19, retval from byte 20 and errval
  // from byte 32.
  if (n != CHALLENGE_MESSAGE) return fail(fault, codec_fault::challenge_length);
  uint8_t digest[16];
  md5(message + 16, CHALLENGE_MESSAGE - 16, digest);
  if (!ct_equal(digest, message, 16)) return fail(fault, codec_fault::digest);
  std::memcpy(out->challenge, message + 16, 4);
  out->retval = get_decimal(message + 20);
  out->errval = get_decimal(message + 32);
  return ok(fault);
}

size_t codec_record_size(size_t n) { return STRENC_HEADER + cipher_length(n); }

size_t codec_record_encode(const uint8_t* plain, size_t n, StreamContext* ctx, uint8_t* out) {
  // Bytes 6 and 7 hold the big-endian plain length, and the MAC bytes are filled in front of them
  // once the ciphertext exists.
  out[6] = static_cast<uint8_t>(n >> 8);
  out[7] = static_cast<uint8_t>(n);
  const size_t c = cipher_length(n);
  uint8_t* cipher = out + STRENC_HEADER;
  if (n < 8) {
    // Random padding, so that two equal short messages differ on the wire.
    uint8_t block[8];
    std::memcpy(block, plain, n);
    for (size_t i = n; i < 8; ++i) block[i] = static_cast<uint8_t>(random_word(1023, 2));
    ctx->block_mode(block, cipher, 8, ctx->schedule, ctx->iv, 1);
    secure_wipe(block, sizeof block);
  } else {
    ctx->block_mode(plain, cipher, n, ctx->schedule, ctx->iv, 1);
  }
  uint8_t mac[16];
  record_mac(ctx, out + 6, cipher, c, mac);
  std::memcpy(out, mac, STRENC_MAC_BYTES);
  secure_wipe(mac, sizeof mac);
  // The count is advanced only after the MAC, so each MAC covers the count from before its own
  // record. The decoder follows the same order, so records must be decoded in the order they were
  // encoded, or every later MAC fails.
  ctx->count += static_cast<uint32_t>(n);
  return STRENC_HEADER + c;
}

codec_outcome codec_record_decode(const uint8_t* in, size_t in_length, StreamContext* ctx,
                                  uint8_t* plain, size_t* plain_length, size_t* consumed,
                                  codec_fault* fault) {
  if (in_length < STRENC_HEADER) return more(fault);
  // The length is not authenticated yet: check it before it sizes anything.
  const size_t n = static_cast<size_t>(in[6]) << 8 | in[7];
  // A length of 0 is rejected, as is one above the largest record, before any buffering is waited
  // for.
  if (n < 1 || n > STRENC_MAX_RECORD) return fail(fault, codec_fault::record_length);
  const size_t c = cipher_length(n);
  if (in_length < STRENC_HEADER + c) return more(fault);
  uint8_t mac[16];
  record_mac(ctx, in + 6, in + STRENC_HEADER, c, mac);
  const int good = ct_equal(mac, in, STRENC_MAC_BYTES);
  secure_wipe(mac, sizeof mac);
  if (!good) return fail(fault, codec_fault::record_mac);
  // The whole ciphertext is decrypted so that the chaining value ends on its
  // last block, as the sender's did; only n bytes are delivered.
  uint8_t scratch[STRENC_MAX_RECORD];
  ctx->block_mode(in + STRENC_HEADER, scratch, c, ctx->schedule, ctx->iv, 0);
  std::memcpy(plain, scratch, n);
  secure_wipe(scratch, c);
  // The count and the chaining state change only after the MAC has matched, so a rejected record
  // leaves the context unchanged.
  ctx->count += static_cast<uint32_t>(n);
  *plain_length = n;
  *consumed = STRENC_HEADER + c;
  return ok(fault);
}

codec_outcome codec_reply_decode(const uint8_t* body, size_t n, long data_limit, codec_reply* out,
                                 codec_fault* fault) {
  if (n < DECIMAL_FIELD) return fail(fault, codec_fault::no_retval);
  if (n < REPLY_HEADER) return fail(fault, codec_fault::no_errval);
  out->retval = get_decimal(body);
  out->errval = get_decimal(body + DECIMAL_FIELD);
  // data points into body rather than into a copy, so it is valid only while body is.
  out->data = body + REPLY_HEADER;
  out->data_length = n - REPLY_HEADER;
  // A negative data_limit disables the length check.
  if (data_limit >= 0 && out->data_length > static_cast<size_t>(data_limit))
    return fail(fault, codec_fault::data_too_long);
  return ok(fault);
}

namespace {

// Stricter than get_decimal: an optional '-' must be followed by 1 to 10 digits, with only zero
// bytes after them. For example, "-7" followed by zeros passes, while "+7", " 7" and "7 " fail.
bool field_well_formed(const uint8_t* f) {
  size_t i = f[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < DECIMAL_FIELD && f[i] >= '0' && f[i] <= '9') ++i, ++digits;
  // An int has at most 10 digits; a field always ends in a zero byte.
  if (digits == 0 || digits > 10) return false;
  while (i < DECIMAL_FIELD)
    if (f[i++] != 0) return false;
  return true;
}

}  // namespace

codec_outcome codec_reply_fields_check(const uint8_t* body, size_t n, codec_fault* fault) {
  if (n < REPLY_HEADER || !field_well_formed(body) || !field_well_formed(body + DECIMAL_FIELD))
    return fail(fault, codec_fault::field_format);
  return ok(fault);
}

codec_outcome codec_stat_decode(const uint8_t* data, size_t n, struct stat* status,
                                codec_fault* fault) {
  if (n != STAT_DATA) return fail(fault, codec_fault::stat_length);
  std::memset(status, 0, sizeof *status);
  // The size and mtime are 32-bit big-endian values, and the mode is 16-bit big-endian at bytes 8
  // and 9. Every other stat field is left zero.
  status->st_size = static_cast<off_t>(be32(data));
  status->st_mtime = static_cast<time_t>(be32(data + 4));
  status->st_mode = static_cast<mode_t>((data[8] << 8) | data[9]);
  return ok(fault);
}
