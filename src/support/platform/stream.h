// Byte-stream input and output on one descriptor, and waits for it to become
// ready.  The descriptor may be a connected socket or an open regular file:
// regular files go through read and write, everything else through the
// socket calls.  Sends never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Receives up to n bytes.  Returns the count, 0 when the peer closed the
// connection (or at the end of a file), or -1 with errno set.  A blocking
// socket whose receive time-out expired reports ETIMEDOUT; a non-blocking
// one with nothing to deliver reports EWOULDBLOCK.
ssize_t plat_stream_recv(int fd, void* buffer, size_t n);

// Sends up to n bytes in one call.  Returns the count sent, or -1 with errno
// set; time-outs are reported as for plat_stream_recv.
ssize_t plat_stream_send(int fd, const void* data, size_t n);

// Waits until the descriptor is readable (or writable) for at most
// timeout_ms milliseconds (a negative time-out waits without limit).
// Returns more than 0 when it is ready, 0 when the time expired, less than 0
// on error with errno set.  A wait interrupted by a signal goes on for the
// rest of its time.
int plat_wait_readable(int fd, int timeout_ms);
int plat_wait_writable(int fd, int timeout_ms);
