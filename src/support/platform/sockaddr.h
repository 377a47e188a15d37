// The half of the socket module that reads the same on both systems:
// socket addresses, starting a connect to one, parsing and resolving
// (sockaddr.cpp, compiled by every build).  Each system's net.cpp supplies
// the three calls below.
#pragma once

#ifdef _WIN32
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
using plat_socklen_t = int;
#else
#include <netdb.h>
#include <sys/socket.h>
using plat_socklen_t = socklen_t;
#endif

// Makes the socket layer usable in this process: 0, or -1 with errno.
int plat_net_ready();
// Starts a connect on a non-blocking socket: 0 connected, 1 under way
// (errno EWOULDBLOCK), -1 with errno.
int plat_connect_sockaddr(int fd, const sockaddr* sa, plat_socklen_t length);
// The errno for a failed getaddrinfo's return code.
int plat_resolver_errno(int rc);
