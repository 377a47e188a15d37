/*
 * Lists the interfaces' IPv4 addresses with getifaddrs and reads the host name into the caller's
 * buffer, always terminated.
 */
#include "support/platform/netif.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int plat_ipv4_addresses(std::vector<uint32_t>& out) {
  out.clear();
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs* p = list; p; p = p->ifa_next) {
    // Entries without an address, or of another family such as IPv6, are skipped.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    uint32_t addr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    if (addr != 0) out.push_back(addr);
  }
  freeifaddrs(list);
  return 0;
}

int plat_host_name(char* buffer, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (gethostname(buffer, size) != 0) return -1;
  // A name as long as the buffer comes back without its zero byte.
  buffer[size - 1] = '\0';
  return 0;
}
