// Password-mode frames on a management connection, the decimal fields and
// wire error codes of replies, the request writer and the reply readers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "security/des.h"

struct rem_conn;

enum {
  FRAME_MAX = 16384,       // message bytes one frame can carry
  CHECKSUM_HEADER = 20,    // MD5 digest (16) + challenge (4)
  DECIMAL_FIELD = 12,      // width of a number on the wire
  REPLY_HEADER = 24,       // retval + errval
  RESULT_AREA = 128,       // a result reply is read into this many bytes
};

// Decrypted bytes of the last frame that the reader has not yet delivered.
struct read_ahead {
  uint8_t data[FRAME_MAX];
  size_t start;
  size_t count;
};

// Writes one message as DES-PCBC frames (successive frames of 16384 message
// bytes above that size).  Frame on the wire:
//   0  4  N, message length, signed, most significant byte first (0..16384)
//   4  R  ciphertext; R = 8 when N < 8, else N rounded up to a multiple of 8
// A message below 8 bytes is padded with random bytes, a longer one has its
// last block zero-filled.  The chaining value starts at iv for every frame.
// Returns n, or -1 with errno set from the failing send.
int enc_write(int fd, const void* message, int n, const des_key_schedule* ks, const uint8_t iv[8]);

// Delivers up to `length` bytes of the next message: from the read-ahead
// buffer when it holds any (the socket is not touched), else by receiving one
// frame, keeping what the caller did not take.  Returns the count delivered,
// 0 when the peer closed the connection (or sent an empty message), -1 when a
// receive failed or the header is not a valid length (only the 4 header
// bytes are consumed then).
int enc_read(int fd, void* area, int length, const des_key_schedule* ks, const uint8_t iv[8],
             read_ahead* ra);

// A number as a 12-byte wire field: "%d" followed by zero bytes.
void put_decimal(uint8_t field[DECIMAL_FIELD], int value);
// A 12-byte wire field read the way atoi reads text: leading white space, a
// sign, digits up to the first other byte; no digits reads as 0.  Values
// beyond the int range saturate.
int get_decimal(const uint8_t* field);

// errno for a wire error code; codes outside the table are returned as they
// are.
int wire_errno(int errval);

// The request writer: sends a body (code letter and arguments) in the
// connection's protection mode.  The caller hands a buffer whose first
// CHECKSUM_HEADER bytes are free for the checksum header, followed by the
// body; `line` names the call site in the failure message.  Returns 0 or
// -1 with errno set.
int send_request(rem_conn* c, uint8_t* message, size_t body_length, int line);

// Reads a reply without data and returns its retval (errno = translated
// errval), or -1 with errno set when no valid reply was read.
int rx_rem_result(rem_conn* c);
// Reads a reply carrying up to `count` data bytes into `area`: the number of
// bytes copied, the negative retval, or -1.
int rx_rem_read(rem_conn* c, void* area, int count);
// Reads the 12-byte file status reply into `status` (cleared first, then
// size, modification time and mode filled): 0, or -1.
int rx_rem_stat(rem_conn* c, struct stat* status);
