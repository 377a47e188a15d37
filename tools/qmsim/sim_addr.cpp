/*
 * Turns numeric address text into a socket address carrying a port, for both systems' sim_listen.
 * sim_is_address reuses it only to test the text and discards the result.
 */
#include "sim_addr.h"

#include <cstring>

#include "sim_sys.h"

namespace qmsim {

bool sim_numeric_address(const std::string& text, uint16_t port, sockaddr_storage* sa,
                         plat_socklen_t* length) {
  if (plat_net_ready() != 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes host names fail instead of being looked up, so only literal addresses
  // pass.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = res->ai_addrlen <= sizeof *sa &&
            (res->ai_family == AF_INET || res->ai_family == AF_INET6);
  if (ok) {
    std::memcpy(sa, res->ai_addr, res->ai_addrlen);
    *length = static_cast<plat_socklen_t>(res->ai_addrlen);
    // No service is given to getaddrinfo, so the port is written into the copy here.
    if (sa->ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  }
  freeaddrinfo(res);
  return ok;
}

bool sim_is_address(const std::string& address) {
  sockaddr_storage sa{};
  plat_socklen_t length = 0;
  return sim_numeric_address(address, 0, &sa, &length);
}

}  // namespace qmsim
