// TCP sockets and name resolution.  Every call reports failure as -1 with
// errno set to the C library's error name on this platform; a blocking send
// or receive that runs into the socket's time-out reports ETIMEDOUT, and no
// send ever raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// A new IPv4 stream socket, or -1.
int plat_socket_tcp();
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

// The peer's IPv4 address as dotted text ("a.b.c.d"); 0 or -1.
int plat_peer_address(int fd, char* area, size_t size);

// Looks a host name up.  Stores the first IPv4 address of the answer
// (network byte order) and the canonical name the resolver gives (empty when
// it gives none, cut to canon_size - 1).  0, or -1 when the name has no
// address (errno ENOENT) or the resolver failed (errno EAGAIN for a
// temporary failure, else EIO).
int plat_resolve_ipv4(const char* name, uint32_t* address, char* canon, size_t canon_size);
