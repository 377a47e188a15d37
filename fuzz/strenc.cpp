// Authenticated encrypted records as the client receives them: length
// header, MAC, CBC decryption with chained vectors, records cut anywhere.
//
// Input: selector byte (cipher), read-size byte, then the record stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/negotiation.h"
#include "security/strenc.h"
#include "security/strenc_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int selector = data[0];
  const size_t want = 1 + data[1] * 97u;
  uint8_t material[64];
  fuzz::record_material(material);
  StreamContext* write_ctx = nullptr;
  StreamContext* read_ctx = nullptr;
  // The client sends with the first context and receives with the second.
  if (strenc_setup(&write_ctx, &read_ctx, material, sizeof material, selector, nullptr,
                   &strenc_des) < 0)
    return 0;
  int fd = fuzz::memory_file(data + 2, size - 2);
  if (fd >= 0) {
    std::vector<uint8_t> out(want);
    size_t total = 0;
    for (;;) {
      ssize_t n = strenc_read(fd, out.data(), out.size(), read_ctx);
      if (n <= 0) break;
      if (static_cast<size_t>(n) > out.size()) std::abort();
      total += static_cast<size_t>(n);
    }
    // Plaintext is never more than the ciphertext that carried it.
    if (total > size) std::abort();
  }
  strenc_free(&write_ctx);
  strenc_free(&read_ctx);
  return 0;
}
