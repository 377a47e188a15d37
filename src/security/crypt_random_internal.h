// Test access to the random generator's state.  Not for library code: these
// calls exist so that tests can check the block, counter and stirring rules.
#pragma once

#include <cstdint>

struct crypt_random_snapshot {
  uint8_t pool[48];
  uint8_t block[16];
  int32_t index;
  uint32_t counter;
  int8_t level;
  int32_t owner_pid;
  int32_t fast_counter;
};

// Copies the state under the generator's lock.
void crypt_random_get_snapshot(crypt_random_snapshot* out);
// Sets the counter and empties the output block, so that the next draw
// computes a block with counter + 1.
void crypt_random_set_counter(uint32_t counter);
// Drops the seeding level to 0: the next draw seeds again.
void crypt_random_unseed();

#ifdef QMAPI_DETERMINISTIC_RANDOM
// Fuzz builds only (the generator is then a counter under MD5 with an
// all-zero pool): starts the sequence of words again from its beginning.
void crypt_random_deterministic_reset();
#endif
