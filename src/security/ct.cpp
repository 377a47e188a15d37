#include "security/ct.h"

#include <cstdint>
#include <cstring>

void secure_wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  // explicit_bzero is documented as never elided; the barrier keeps even a
  // link-time optimiser from treating the stores as dead.
#if defined(_WIN32)
  std::memset(p, 0, n);
#else
  explicit_bzero(p, n);
#endif
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ct_equal(const void* a, const void* b, size_t n) {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  // Map 0 -> 1 and 1..255 -> 0 without a branch on the data.
  return static_cast<int>((static_cast<unsigned>(diff) - 1u) >> 8 & 1u);
}
