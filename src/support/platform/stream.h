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
