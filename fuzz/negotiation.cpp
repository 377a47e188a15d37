// The key negotiation as the client sees it: the server's masked value,
// its proof, then records under the keys the negotiation gave.  The random
// generator restarts for each input, so a recorded server's proof matches
// the client's reply again and the fuzzer reaches the record layer.
//
// Input: selector byte, receive-size byte, message 1 (L + 1 bytes),
// message 3 (20 bytes), then the record stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/negotiation.h"
#include "protocol/codec.h"
#include "security/crypt_random_internal.h"
#include "security/keyex.h"
#include "security/strenc.h"
#include "security/strenc_support.h"

namespace {

// Feeds one message in receives of `chunk` bytes; the status of the last.
int feed(KeyContext* kx, const uint8_t*& p, const uint8_t* end, size_t length, size_t chunk) {
  if (static_cast<size_t>(end - p) < length) return -2;
  int status = 2;
  for (size_t done = 0; done < length && status == 2;) {
    size_t n = length - done < chunk ? length - done : chunk;
    status = keyex_process(kx, p + done, static_cast<int>(n));
    done += n;
  }
  p += length;
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  crypt_random_deterministic_reset();
  const int selector = data[0];
  const size_t chunk = 1 + data[1] % KEYEX_GATHER_SIZE;
  const uint8_t* p = data + 2;
  const uint8_t* const end = data + size;

  KeyContext* kx = nullptr;
  if (keyex_init(&kx, fuzz::kPassword) < 0) std::abort();
  const size_t L = (bn_bits(kx->modulus) + 7) / 8;
  uint8_t buffer[512];
  unsigned length = sizeof buffer;
  int status = feed(kx, p, end, L + 1, chunk);
  if (status == 1) status = keyex_produce(kx, buffer, &length);
  if (status == 1) status = feed(kx, p, end, 20, chunk);
  if (status == 0) {
    length = sizeof buffer;
    if (keyex_get_keying_material(kx, buffer, &length) < 0) std::abort();
  }
  keyex_free(&kx);
  if (status != 0) return 0;

  StreamContext* write_ctx = nullptr;
  StreamContext* read_ctx = nullptr;
  if (strenc_setup(&write_ctx, &read_ctx, buffer, length, selector, nullptr, &strenc_des) < 0)
    return 0;
  // The records after the negotiation, as the client's channel decodes them.
  std::vector<uint8_t> plain(STRENC_MAX_RECORD);
  for (;;) {
    size_t n = 0, consumed = 0;
    codec_fault fault;
    if (codec_record_decode(p, static_cast<size_t>(end - p), read_ctx, plain.data(), &n, &consumed,
                            &fault) != codec_outcome::complete)
      break;
    p += consumed;
  }
  strenc_free(&write_ctx);
  strenc_free(&read_ctx);
  return 0;
}
