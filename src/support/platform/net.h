// TCP sockets and name resolution.  Every call reports failure as -1 with
// errno set to the C library's error name on this platform; a blocking send
// or receive that runs into the socket's time-out reports ETIMEDOUT, and no
// send ever raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum class plat_family { ipv4, ipv6 };

// An address of either family, in network byte order.
struct plat_addr {
  plat_family family;
  uint8_t bytes[16];  // the first 4 for IPv4
  uint32_t scope;     // IPv6 zone (interface index) of a link-local address, else 0
};

// Room for any address as text, an IPv6 zone name included.
constexpr size_t PLAT_ADDR_TEXT = 80;

// Starts and ends the system's socket layer for the library (Windows
// Sockets 2: the DLL's attach and detach call them; every call below also
// starts it once by itself when needed).  Elsewhere they do nothing.  0, or
// -1 with errno.
int plat_net_start();
int plat_net_stop();

// A new stream socket of the family (IPv4 by default), or -1.
int plat_socket_tcp(plat_family family = plat_family::ipv4);
// Closes a socket; 0 or -1.
int plat_close_socket(int fd);
// Ends both directions of a connected socket without closing it: every
// wait on it and every later receive or send returns at once.  Only the
// shutdown call itself runs, so it is safe in a signal handler; errno is
// kept.  0 or -1.
int plat_shutdown_socket(int fd);
// Switches between blocking and non-blocking mode; 0 or -1.
int plat_set_nonblocking(int fd, bool nonblocking);

// Starts a connect to an IPv4 address (network byte order) and a port (host
// order).  Returns 0 when connected at once, 1 when the connect is under way
// on a non-blocking socket (wait for writability), -1 on failure.
int plat_connect_start(int fd, uint32_t address, uint16_t port);
// The same for an address of either family, on a socket of its family.
int plat_connect_start_to(int fd, const plat_addr& address, uint16_t port);
// The pending error of a socket (SO_ERROR): 0 when there is none, an errno
// value otherwise, or -1 when it cannot be read (errno set).
int plat_socket_error(int fd);

// Waits until the socket is readable (or writable) for at most timeout_ms
// milliseconds (negative: no limit).  Above 0 ready, 0 expired, -1 failed.
// An interrupted wait is resumed with the time that is left.
int plat_wait_readable(int fd, int timeout_ms);
int plat_wait_writable(int fd, int timeout_ms);

// Send and receive time-outs of a blocking socket, in milliseconds
// (0: none); 0 or -1.
int plat_set_send_timeout(int fd, long milliseconds);
int plat_set_recv_timeout(int fd, long milliseconds);

// One send or receive call.  plat_send never raises SIGPIPE.  On a blocking
// socket an expired time-out gives -1 with ETIMEDOUT; on a non-blocking one
// "no data yet" stays EAGAIN.  EINTR is passed to the caller.
ssize_t plat_send(int fd, const void* data, size_t length);
ssize_t plat_recv(int fd, void* area, size_t length);

// The peer's address as numeric text: "a.b.c.d", or IPv6 text such as
// "2001:db8::1" or "fe80::1%eth0" (without brackets); 0 or -1.
int plat_peer_address(int fd, char* area, size_t size);

// An IPv4 address written as four decimal numbers ("192.0.2.1"), in
// network byte order, without a name lookup.  0, or -1 with EINVAL.
int plat_parse_ipv4(const char* text, uint32_t* address);

// An IPv6 address written as numbers ("2001:db8::1", "::1", "fe80::1%eth0"),
// without a name lookup.  0, or -1 with EINVAL for any other text.
int plat_parse_ipv6(const char* text, plat_addr* address);

// Looks a host name up: every address of either family, in the resolver's
// order of preference, at most `max` of them, and the canonical name the
// resolver gives (empty when it gives none, cut to canon_size - 1).  0 with
// *count set, or -1 when the name has no address (errno ENOENT) or the
// resolver failed (errno EAGAIN for a temporary failure, else EIO).
int plat_resolve(const char* name, plat_addr* list, size_t max, size_t* count, char* canon,
                 size_t canon_size);
