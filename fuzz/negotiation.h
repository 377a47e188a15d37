// Shared by the negotiation and record targets and the seed generator: the
// fixed password and key material, and the layouts of their inputs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The client's password in every negotiation input.
inline const char kPassword[] = "fuzz-password";

// Keying material of the record target (the negotiation gives at most
// L - 60 bytes; 64 of them serve every cipher).
inline void record_material(uint8_t out[64]) {
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
}

// A descriptor over bytes in memory that the record reader reads as a
// regular file; one per process, rewritten for each input.
inline int memory_file(const uint8_t* data, size_t size) {
  static int fd = memfd_create("records", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) return -1;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return -1;
  if (lseek(fd, 0, SEEK_SET) != 0) return -1;
  return fd;
}

}  // namespace fuzz
