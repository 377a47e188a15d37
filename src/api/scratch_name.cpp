#include "api/scratch_name.h"

#include <cstdint>
#include <cstdio>

#include "security/crypt_random.h"

namespace scratch_name {

std::string token() {
  // Level 1 seeds from the process id, the machine's identifiers and the
  // clock without the second-long disk timing of level 2: the name must be
  // unique and unforeseeable, not a key.  The counter keeps two names of
  // one process apart even if the generator repeated itself.
  static uint32_t counter = 0;
  uint32_t high = random_word(1023, 1);
  uint32_t low = random_word(1023, 1) ^ __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", high, low);
  return text;
}

std::string in(const std::string& directory, const char* stem, const char* suffix) {
  return directory + "/" + stem + "." + token() + suffix;
}

}  // namespace scratch_name
