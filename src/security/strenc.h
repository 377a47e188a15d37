// Authenticated encrypted records over a byte stream, one context per
// direction.  Each record carries 1 to 16384 plaintext bytes, encrypted in
// CBC mode with the initial vector chained from record to record, and a
// truncated HMAC-MD5 over its length, its ciphertext and the running count
// of plaintext bytes this direction carried before it.
//
// Record on the wire:
//   0  6  MAC: first 6 bytes of HMAC-MD5(auth key, length | ciphertext | count)
//   6  2  plaintext length n, big-endian, 1..16384
//   8  c  ciphertext; c = 8 when n < 8, else n rounded up to a multiple of 8
// The 4-byte big-endian count is covered by the MAC but not sent, so a lost,
// replayed or reordered record fails every later check.
//
// The descriptor may be a socket or an open regular file.  A context serves
// one direction of one connection; its caller serialises the calls on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum {
  STRENC_MAX_RECORD = 16384,  // plaintext bytes per record
  STRENC_HEADER = 8,
  STRENC_MAC_BYTES = 6,
  STRENC_SCHEDULE_SIZE = 128,
};

// CBC with chaining: encryption zero-fills a short last block and writes it
// whole, decryption writes only the remaining bytes; iv is left holding the
// last ciphertext block.  enc is 1 to encrypt, 0 to decrypt.
typedef void (*strenc_block_mode)(const uint8_t* in, uint8_t* out, size_t len, const void* schedule,
                                  uint8_t iv[8], int enc);

struct StreamContext {
  uint32_t buffered;  // bytes of the current record held in `record`
  uint32_t pending;   // writing: record bytes not yet sent;
                      // reading: plaintext of the last record not yet delivered
  uint32_t carried;   // writing: plaintext length the built record carries
  uint32_t count;     // plaintext bytes carried by all earlier records
  strenc_block_mode block_mode;
  const void* schedule;  // points at schedule_copy
  uint8_t iv[8];
  uint8_t auth_key[16];
  uint8_t record[STRENC_HEADER + STRENC_MAX_RECORD + 4];
  alignas(8) uint8_t schedule_copy[STRENC_SCHEDULE_SIZE];
};

// Creates a context (releasing any existing one in *ctx first) with the
// block mode, the 16-byte authentication key, a copy of the key schedule
// (at most 128 bytes) and the 8-byte initial vector.  0, or -1 with errno
// (ENOMEM, EINVAL).
int strenc_init(StreamContext** ctx, strenc_block_mode block_mode, const uint8_t auth_key[16],
                const void* schedule, size_t schedule_size, const uint8_t iv[8]);

// Writes len bytes as records of at most 16384 bytes.  Returns the number
// written, or -1 with errno set (ENOBUFS without a context; the send error
// otherwise).  A record that could only be sent in part stays pending: the
// caller repeats the same request when the descriptor is writable again, and
// the rest goes out first.
ssize_t strenc_write(int fd, const void* data, size_t len, StreamContext* ctx);

// Delivers 1 to size plaintext bytes, 0 when the peer closed, or -1 with
// errno set: ENOBUFS without a context; EMSGSIZE for a length outside
// 1..16384 (checked before any ciphertext is received) or a MAC mismatch,
// after which the connection is unusable; otherwise the receive error.
// Bytes of an incomplete record are kept for the next call.
ssize_t strenc_read(int fd, void* buffer, size_t size, StreamContext* ctx);

// Wipes and releases the context and clears the reference; null is allowed.
void strenc_free(StreamContext** ctx);
