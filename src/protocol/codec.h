// The management protocol's wire codec: pure functions from bytes to
// messages and back, with no input or output and no logging.  The channel
// moves bytes between the socket and these functions; the fuzz targets drive
// them directly.  Every decoder reports an outcome: a complete message, a
// need for more bytes, or malformed input with the reason.
//
// Password-mode frame (both directions):
//   0  4  N, message length, signed 32-bit, most significant byte first,
//         valid 0..16384
//   4  R  the message under DES-PCBC with a zero chaining value per frame;
//         R = 8 when N < 8, else N rounded up to a multiple of 8
// Password-mode message inside a frame:
//   0  16  MD5 of bytes 16..end
//   16  4  the connection's challenge
//   20  .  body
// Negotiated record (both directions; the stream context's cipher and keys):
//   0  6  first 6 bytes of HMAC-MD5(auth key, length | ciphertext | count)
//   6  2  plaintext length n, big-endian, 1..16384
//   8  c  ciphertext in CBC with the IV chained from record to record;
//         c = 8 when n < 8, else n rounded up to a multiple of 8
//   The 4-byte big-endian count of plaintext bytes this direction carried
//   before the record is covered by the MAC but not sent.
// Reply body (after the checksum header in password mode):
//   0   12  retval, decimal
//   12  12  errval, decimal wire error code
//   24   .  data of the data replies
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "security/des.h"
#include "security/strenc.h"

enum {
  FRAME_MAX = 16384,       // message bytes one frame can carry
  FRAME_HEADER = 4,
  FRAME_WIRE_MAX = FRAME_HEADER + FRAME_MAX,
  CHECKSUM_HEADER = 20,    // MD5 digest (16) + challenge (4)
  CHALLENGE_MESSAGE = 44,  // checksum header + retval + errval
  DECIMAL_FIELD = 12,      // width of a number on the wire
  REPLY_HEADER = 24,       // retval + errval
  STAT_DATA = 12,          // data bytes of a file status reply
  RECORD_WIRE_MAX = STRENC_HEADER + STRENC_MAX_RECORD,
};

enum class codec_outcome {
  complete,   // one whole message was decoded
  need_more,  // the bytes so far are a valid beginning; nothing consumed
  malformed,  // the bytes can never become a valid message; see the fault
};

enum class codec_fault {
  none,
  frame_length,     // frame header outside 0..16384
  record_length,    // record header outside 1..16384
  record_mac,       // record MAC does not match
  short_message,    // password-mode message without a whole checksum header
  challenge_echo,   // the message does not carry the connection's challenge
  digest,           // MD5 of the message does not match its header
  challenge_length, // a challenge message is not 44 bytes long
  no_retval,        // reply body shorter than its retval field
  no_errval,        // reply body shorter than its errval field
  data_too_long,    // reply carries more data than the request asked for
  stat_length,      // a status reply's data is not 12 bytes
  field_format,     // a decimal field not written as "%d" and zero bytes
};

// A fixed, numberless text for a fault ("frame length out of range", ...).
const char* codec_fault_text(codec_fault fault);

// --- Decimal fields and wire error codes

// A number as a 12-byte wire field: "%d" followed by zero bytes.
void put_decimal(uint8_t field[DECIMAL_FIELD], int value);
// A 12-byte wire field read the way atoi reads text: leading white space, a
// sign, digits up to the first other byte; no digits reads as 0.  Values
// beyond the int range saturate.
int get_decimal(const uint8_t* field);
// errno for a wire error code; codes outside the table are returned as they
// are.
int wire_errno(int errval);

// --- Password-mode frames

// Bytes on the wire of a frame carrying n message bytes (n <= FRAME_MAX).
size_t codec_frame_size(size_t n);

// Encodes one message of n bytes (at most FRAME_MAX) as a frame into `out`
// (room for codec_frame_size(n) bytes).  A message below 8 bytes is padded
// with random bytes.  Returns the bytes written.
size_t codec_frame_encode(const uint8_t* message, size_t n, const des_key_schedule* ks,
                          uint8_t* out);

// Decodes the frame at the start of `in`.  complete: *message_length
// message bytes are in `message` (room for FRAME_MAX bytes) and *consumed
// says how many input bytes the frame took.  need_more: the header (when
// present) is valid but the frame is incomplete.  malformed: the header is
// not a valid length (fault frame_length).
codec_outcome codec_frame_decode(const uint8_t* in, size_t in_length, const des_key_schedule* ks,
                                 uint8_t* message, size_t* message_length, size_t* consumed,
                                 codec_fault* fault);

// Writes the checksum header of a password-mode message of n bytes (n of at
// least CHECKSUM_HEADER; the body already at offset 20).
void codec_seal(uint8_t* message, size_t n, const uint8_t challenge[4]);

// Checks the checksum header of a received password-mode message: its
// length, then the challenge echo, then the digest.  complete or malformed
// (short_message, challenge_echo, digest).
codec_outcome codec_check_seal(const uint8_t* message, size_t n, const uint8_t challenge[4],
                               codec_fault* fault);

// The server's challenge message (exactly 44 bytes):
//   0  16  MD5 of bytes 16..43
//   16  4  challenge
//   20 12  retval
//   32 12  errval
struct codec_challenge {
  uint8_t challenge[4];
  int retval;
  int errval;
};
codec_outcome codec_challenge_decode(const uint8_t* message, size_t n, codec_challenge* out,
                                     codec_fault* fault);

// --- Negotiated records

// Bytes on the wire of a record carrying n plaintext bytes (1..16384).
size_t codec_record_size(size_t n);

// Encodes n plaintext bytes (1..16384) as one record into `out` (room for
// codec_record_size(n) bytes) and advances the context's chaining value and
// count.  Returns the bytes written.
size_t codec_record_encode(const uint8_t* plain, size_t n, StreamContext* ctx, uint8_t* out);

// Decodes the record at the start of `in`.  complete: *plain_length bytes
// are in `plain` (room for STRENC_MAX_RECORD bytes), *consumed input bytes
// were used, and the context's chaining value and count advanced.  The
// context is left unchanged by need_more and malformed (record_length,
// record_mac); the length is checked before anything else.
codec_outcome codec_record_decode(const uint8_t* in, size_t in_length, StreamContext* ctx,
                                  uint8_t* plain, size_t* plain_length, size_t* consumed,
                                  codec_fault* fault);

// --- Reply bodies

struct codec_reply {
  int retval;
  int errval;
  const uint8_t* data;  // points into the body
  size_t data_length;
};

// Decodes a reply body of n bytes.  complete or malformed (no_retval,
// no_errval).  With data_limit of 0 or more, a reply carrying more data
// bytes than that is malformed (data_too_long); -1 takes any amount.
codec_outcome codec_reply_decode(const uint8_t* body, size_t n, long data_limit, codec_reply* out,
                                 codec_fault* fault);

// Whether the retval and errval fields of a reply body (of at least
// REPLY_HEADER bytes) are written exactly as a sender writes them: an
// optional "-", 1 to 10 digits, zero bytes up to 12.  complete or malformed
// (field_format).  Negotiated mode checks this, because a peer that picked
// another cipher produces records that authenticate but decrypt to noise.
codec_outcome codec_reply_fields_check(const uint8_t* body, size_t n, codec_fault* fault);

// File status data (12 bytes):
//   0  4  size, unsigned, most significant byte first
//   4  4  modification time, seconds since 1970 UTC, most significant first
//   8  2  mode bits, most significant byte first
//   10 2  unused
// Fills size, modification time and mode into a cleared `status`.
// complete or malformed (stat_length).
codec_outcome codec_stat_decode(const uint8_t* data, size_t n, struct stat* status,
                                codec_fault* fault);
