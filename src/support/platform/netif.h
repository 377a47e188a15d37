// This machine's network interfaces and names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The nonzero IPv4 addresses of this machine's interfaces, in network byte
// order.  Returns 0, or -1 with errno set when they cannot be listed.
int plat_ipv4_addresses(std::vector<uint32_t>& out);

// The operating system's host name: 0, or -1 with errno set.
int plat_host_name(char* buffer, size_t size);
