// Placeholder until the interface list and the host name are written.
#include "support/platform/netif.h"

#include <cerrno>

int plat_ipv4_addresses(std::vector<uint32_t>& out) {
  out.clear();
  errno = ENOSYS;
  return -1;
}

int plat_host_name(char*, size_t) {
  errno = ENOSYS;
  return -1;
}
