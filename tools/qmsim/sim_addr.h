// The emulator's listening address, read the same way on every system
// (sim_addr.cpp); each system's sys_*.cpp makes the socket.
#pragma once

#include <cstdint>
#include <string>

#include "support/platform/sockaddr.h"

namespace qmsim {

// `text` as an address in numbers of either family, with `port`; false
// when it is not one.
bool sim_numeric_address(const std::string& text, uint16_t port, sockaddr_storage* sa,
                         plat_socklen_t* length);

}  // namespace qmsim
