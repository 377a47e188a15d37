// Password-mode frames as the client receives them: the length header, DES
// decryption, the checksum header (challenge echo and digest), then the
// challenge message or a reply body, one frame after another.
//
// Input: the connection's 4-byte challenge, then the frame stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/negotiation.h"
#include "protocol/codec.h"
#include "security/string2key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static des_key_schedule ks = [] {
    des_key_schedule s;
    uint8_t key[8];
    string2key(fuzz::kPassword, key);
    des_set_key(key, &s);
    return s;
  }();
  const uint8_t* challenge = data;
  const uint8_t* in = data + 4;
  size_t left = size - 4;
  std::vector<uint8_t> message(FRAME_MAX);
  for (bool first = true;; first = false) {
    size_t n = 0, consumed = 0;
    codec_fault fault = codec_fault::none;
    codec_outcome o = codec_frame_decode(in, left, &ks, message.data(), &n, &consumed, &fault);
    if (o != codec_outcome::complete) {
      if ((o == codec_outcome::malformed) != (fault != codec_fault::none)) std::abort();
      break;
    }
    if (consumed == 0 || consumed > left || n > FRAME_MAX) std::abort();
    in += consumed;
    left -= consumed;
    if (first) {
      codec_challenge c;
      codec_challenge_decode(message.data(), n, &c, &fault);
      continue;
    }
    if (codec_check_seal(message.data(), n, challenge, &fault) != codec_outcome::complete) continue;
    const uint8_t* body = message.data() + CHECKSUM_HEADER;
    const size_t body_length = n - CHECKSUM_HEADER;
    codec_reply reply;
    if (codec_reply_decode(body, body_length, -1, &reply, &fault) == codec_outcome::complete) {
      if (reply.data < body || reply.data + reply.data_length > body + body_length) std::abort();
      wire_errno(reply.errval);
    }
  }
  return 0;
}
