/*
 * Gathers optional seeding inputs from the system: the root file system's id, the bytes of the
 * machine id file, a cycle counter that reports itself unusable here, and a temporary scratch
 * file. Each source fails on its own with -1 or null. A scratch file is used only through its
 * handle until plat_scratch_close releases it.
 */
#include "support/platform/entropy.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

int plat_root_fs_id(uint32_t* id) {
  struct statvfs st;
  if (statvfs("/", &st) != 0) return -1;
  const uint64_t fsid = st.f_fsid;
  // Folds the 64-bit id into 32 bits by xoring its two halves; a fold of zero counts as no id.
  const uint32_t v = static_cast<uint32_t>(fsid ^ (fsid >> 32));
  if (v == 0) {
    errno = ENODATA;
    return -1;
  }
  *id = v;
  return 0;
}

int plat_machine_id(char* buffer, size_t size) {
  const int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  // An empty file (n == 0) reports ENODATA. errno is saved before close, which could change it.
  const int err = n < 0 ? errno : ENODATA;
  close(fd);
  if (n > 0) return static_cast<int>(n);
  errno = err;
  return -1;
}

bool plat_fast_counter_usable() { return false; }

uint32_t plat_fast_counter_low() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<uint32_t>(__builtin_ia32_rdtsc());
#else
  return 0;
#endif
}

struct plat_scratch_file {
  FILE* fp;
};

plat_scratch_file* plat_scratch_open() {
  FILE* fp = tmpfile();
  if (fp == nullptr) return nullptr;
  plat_scratch_file* f = new (std::nothrow) plat_scratch_file{fp};
  if (f == nullptr) fclose(fp);
  return f;
}

int plat_scratch_write_sync(plat_scratch_file* f, const void* data, size_t len) {
  if (fwrite(data, 1, len, f->fp) != len || fflush(f->fp) != 0) return -1;
  return fsync(fileno(f->fp));
}

void plat_scratch_rewind(plat_scratch_file* f) { rewind(f->fp); }

void plat_scratch_close(plat_scratch_file* f) {
  if (f == nullptr) return;
  fclose(f->fp);
  delete f;
}
