// Interim random_word until the process-wide generator (crypt_random.cpp)
// lands; that file replaces this one, which must then be deleted (the
// linker reports the duplicate definition).  Only frame padding uses it so
// far, which needs unpredictable bytes but no particular generator.
#include <mutex>
#include <random>

#include "security/crypt_random.h"

uint32_t random_word(uint32_t mask, int /*level*/) {
  static std::mutex lock;
  static std::random_device source;
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<uint32_t>(source()) & mask;
}
