/*
 * Converts between the system's socket addresses and plat_addr, starts connects, and turns text
 * into addresses. The parse and resolve calls first call plat_net_ready, then ask getaddrinfo,
 * copy each answer through to_plat_addr, and free the result list on every path. Both connect
 * calls end in the system's plat_connect_sockaddr.
 */
#include "support/platform/sockaddr.h"

#include <cerrno>
#include <cstring>

#include "support/platform/net.h"

namespace {

// Any family other than AF_INET6 is read as IPv4, and the callers here pass only AF_INET6 or
// AF_INET answers. Zeroing first leaves the unused twelve bytes and the scope at zero for IPv4.
void to_plat_addr(const sockaddr* sa, plat_addr* out) {
  *out = plat_addr{};
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out->family = plat_family::ipv6;
    std::memcpy(out->bytes, &in6->sin6_addr, 16);
    out->scope = in6->sin6_scope_id;
  } else {
    out->family = plat_family::ipv4;
    std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
}

}  // namespace

int plat_connect_start(int fd, uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The address is stored as given, with no byte swap, so callers pass it already in network byte
  // order.
  sa.sin_addr.s_addr = address;
  return plat_connect_sockaddr(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int plat_connect_start_to(int fd, const plat_addr& address, uint16_t port) {
  if (address.family == plat_family::ipv4) {
    uint32_t v4;
    std::memcpy(&v4, address.bytes, 4);
    return plat_connect_start(fd, v4, port);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, address.bytes, 16);
  sa.sin6_scope_id = address.scope;
  return plat_connect_sockaddr(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int plat_parse_ipv6(const char* text, plat_addr* address) {
  if (plat_net_ready() != 0) return -1;
  // Some resolvers also take "[addr]" and "[addr]:port", dropping what
  // follows the bracket; only the bare address is an address here.
  if (std::strpbrk(text, "[]") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // With AI_NUMERICHOST no name lookup happens, and every failure reports EINVAL whatever code
  // getaddrinfo returned.
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    errno = EINVAL;
    return -1;
  }
  to_plat_addr(res->ai_addr, address);
  freeaddrinfo(res);
  return 0;
}

int plat_resolve(const char* name, plat_addr* list, size_t max, size_t* count, char* canon,
                 size_t canon_size) {
  if (plat_net_ready() != 0) return -1;
  // Some resolvers answer an empty name with this machine's own addresses.
  if (name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    errno = plat_resolver_errno(rc);
    return -1;
  }
  // The canonical name is cut to canon_size - 1 bytes, and it is left empty when the resolver
  // gives none.
  if (canon_size > 0) {
    canon[0] = '\0';
    if (res->ai_canonname) {
      size_t n = strnlen(res->ai_canonname, canon_size - 1);
      std::memcpy(canon, res->ai_canonname, n);
      canon[n] = '\0';
    }
  }
  size_t n = 0;
  // The loop stops after max addresses and skips other families. With max 0, or with no usable
  // answer, n stays 0 and the call fails with ENOENT. *count is written only on success.
  for (addrinfo* a = res; a != nullptr && n < max; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) to_plat_addr(a->ai_addr, &list[n++]);
  freeaddrinfo(res);
  if (n == 0) {
    errno = ENOENT;
    return -1;
  }
  *count = n;
  return 0;
}
