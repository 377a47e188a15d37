// Negotiated records through the codec: length first, MAC, decryption, the
// chaining value and count; a record that is incomplete or refused must
// leave the stream context exactly as it was.
//
// Input: selector byte (cipher), then the record stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/negotiation.h"
#include "protocol/codec.h"
#include "security/strenc_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t material[64];
  fuzz::record_material(material);
  StreamContext* write_ctx = nullptr;
  StreamContext* read_ctx = nullptr;
  if (strenc_setup(&write_ctx, &read_ctx, material, sizeof material, data[0], nullptr,
                   &strenc_des) < 0)
    return 0;
  const uint8_t* in = data + 1;
  size_t left = size - 1;
  std::vector<uint8_t> plain(STRENC_MAX_RECORD);
  std::vector<uint8_t> before(sizeof(StreamContext));
  for (;;) {
    std::memcpy(before.data(), read_ctx, sizeof(StreamContext));
    size_t n = 0, consumed = 0;
    codec_fault fault = codec_fault::none;
    codec_outcome o =
        codec_record_decode(in, left, read_ctx, plain.data(), &n, &consumed, &fault);
    if (o != codec_outcome::complete) {
      if (std::memcmp(before.data(), read_ctx, sizeof(StreamContext)) != 0) std::abort();
      break;
    }
    if (consumed == 0 || consumed > left || n < 1 || n > STRENC_MAX_RECORD ||
        consumed != codec_record_size(n))
      std::abort();
    in += consumed;
    left -= consumed;
  }
  strenc_free(&write_ctx);
  strenc_free(&read_ctx);
  return 0;
}
