#include "support/platform/netif.h"

// Windows Sockets first: the helper API and windows.h build on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <vector>

#include "support/errmap.h"
#include "support/platform/win/widen.h"

int plat_ipv4_addresses(std::vector<uint32_t>& out) {
  out.clear();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the call that sizes it and the one that fills
  // it (an adapter coming up); a few rounds settle it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return 0;
  if (rc != NO_ERROR) {
    errmap_set_errno(rc);
    return -1;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      uint32_t addr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
      if (addr != 0) out.push_back(addr);
    }
  }
  return 0;
}

// The DNS host name, which is the name gethostname gives, without needing
// Windows Sockets to be started first.
int plat_host_name(char* buffer, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  wchar_t name[256];
  DWORD len = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &len)) {
    errmap_set_errno(GetLastError());
    return -1;
  }
  return narrow(name, len, buffer, size);
}
