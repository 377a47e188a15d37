// Negotiated mode is not available yet: a server that asks for it is
// refused cleanly, and the stream entry points fail without touching the
// socket.
#include "protocol/negotiate.h"

#include <cerrno>

#include "protocol/connection.h"

int negotiate(rem_conn* c, const char* password) {
  (void)c;
  (void)password;
  // errno stays as the challenge read left it: a time-out of a silent
  // server is reported as such.
  if (errno == 0) errno = ENOEXEC;
  return -1;
}

void release_stream_contexts(rem_conn* c) {
  c->read_stream = nullptr;
  c->write_stream = nullptr;
}

int stream_write_timed(rem_conn*, const void*, size_t) {
  errno = ENOEXEC;
  return -1;
}

int stream_read_timed(rem_conn*, void*, size_t) {
  errno = ENOEXEC;
  return -1;
}
