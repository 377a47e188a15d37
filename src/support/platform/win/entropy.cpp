// Placeholder until the seeding sources are written: every source reports
// failure and the generator goes without it.
#include "support/platform/entropy.h"

#include <cerrno>

int plat_root_fs_id(uint32_t*) {
  errno = ENOSYS;
  return -1;
}

int plat_machine_id(char*, size_t) {
  errno = ENOSYS;
  return -1;
}

bool plat_fast_counter_usable() { return false; }
uint32_t plat_fast_counter_low() { return 0; }

plat_scratch_file* plat_scratch_open() { return nullptr; }

int plat_scratch_write_sync(plat_scratch_file*, const void*, size_t) {
  errno = ENOSYS;
  return -1;
}

void plat_scratch_rewind(plat_scratch_file*) {}
void plat_scratch_close(plat_scratch_file*) {}
