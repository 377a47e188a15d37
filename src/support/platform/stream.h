// Byte-stream input and output on a descriptor that may be a connected
// socket or an open regular file: regular files go through read and write,
// everything else through the socket calls of net.h (no SIGPIPE; a blocking
// socket's expired time-out reports ETIMEDOUT, a non-blocking socket with
// nothing to do EWOULDBLOCK).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Receives up to n bytes: the count, 0 when the peer closed the connection
// (or at the end of a file), or -1 with errno set.
ssize_t plat_stream_recv(int fd, void* buffer, size_t n);

// Sends up to n bytes in one call: the count sent, or -1 with errno set.
ssize_t plat_stream_send(int fd, const void* data, size_t n);

// --- Descriptors handed over by a caller as a connection's stream: a
// connected socket, or the two ends of a pair of pipes (a proxy process's
// standard output to read and standard input to write).

enum class plat_fd_kind { socket, other };

// What kind of descriptor fd is: 0 with *kind set, or -1 with EBADF for a
// descriptor that is not open.
int plat_fd_kind_of(int fd, plat_fd_kind* kind);
// One read or write call on any descriptor.  plat_fd_write never raises
// SIGPIPE: a pipe whose reader has gone fails with EPIPE.  On a
// non-blocking descriptor "nothing to do yet" is EAGAIN; EINTR is passed to
// the caller.
ssize_t plat_fd_read(int fd, void* buffer, size_t n);
ssize_t plat_fd_write(int fd, const void* data, size_t n);
// Closes any descriptor; 0 or -1.
int plat_close_fd(int fd);
