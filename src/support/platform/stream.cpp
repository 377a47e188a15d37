#include "support/platform/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/platform/net.h"

namespace {

bool is_regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ssize_t plat_stream_recv(int fd, void* buffer, size_t n) {
  return is_regular_file(fd) ? read(fd, buffer, n) : plat_recv(fd, buffer, n);
}

ssize_t plat_stream_send(int fd, const void* data, size_t n) {
  return is_regular_file(fd) ? write(fd, data, n) : plat_send(fd, data, n);
}
