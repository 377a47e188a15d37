// The process-wide random generator: an MD5 pool seeded from the process id,
// machine identifiers and disk-write timing jitter.  Safe for concurrent use.
#pragma once

#include <cstdint>

// One 32-bit random word.  The library always passes mask 1023, level 2.
uint32_t random_word(uint32_t mask, int level);
