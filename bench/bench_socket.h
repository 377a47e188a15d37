// Whole-buffer send and receive on a connected socket, for the benchmarks'
// plain loopback exchanges, over the test harness's sockets (one interface
// on POSIX and on Windows).
#pragma once

#include <cerrno>
#include <cstddef>

#include "common/sockets.h"

namespace qmapi_bench {

using qmapi_test::AcceptConnection;
using qmapi_test::CloseSocket;
using qmapi_test::ConnectLoopback;
using qmapi_test::SendAll;

inline bool RecvAll(int fd, void* area, size_t n) {
  char* p = static_cast<char*>(area);
  while (n > 0) {
    ssize_t r = qmapi_test::ReceiveSome(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A listening socket on 127.0.0.1 with a port of the system's choice;
// *port receives where to connect.  -1 on failure.
inline int ListenLoopback(unsigned short* port) { return qmapi_test::ListenLoopback(1, port); }

}  // namespace qmapi_bench
