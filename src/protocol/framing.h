// Blocking frame input and output on a socket, for the peers of a
// management connection that have no channel of their own: the emulator and
// the tests' scripted servers.  The client's connections never use these;
// their bytes go through the channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/codec.h"
#include "security/des.h"

// Decrypted bytes of the last frame that the reader has not yet delivered.
struct read_ahead {
  uint8_t data[FRAME_MAX];
  size_t start;
  size_t count;
};

// Writes one message as frames (successive frames of 16384 message bytes
// above that size), each encoded by codec_frame_encode.  The chaining value
// starts at iv, which must be zero, for every frame.  Returns n, or -1 with
// errno set from the failing send.
int enc_write(int fd, const void* message, int n, const des_key_schedule* ks, const uint8_t iv[8]);

// Delivers up to `length` bytes of the next message: from the read-ahead
// buffer when it holds any (the socket is not touched), else by receiving one
// frame, keeping what the caller did not take.  Returns the count delivered,
// 0 when the peer closed the connection (or sent an empty message), -1 when a
// receive failed or the header is not a valid length (errno EPROTO then; only
// the 4 header bytes are consumed).
int enc_read(int fd, void* area, int length, const des_key_schedule* ks, const uint8_t iv[8],
             read_ahead* ra);
