// Loopback stream sockets for the test harness (scripted servers, proxies,
// raw clients), with one interface on POSIX and on Windows.  A socket is an
// int as in the library's platform layer (a Winsock handle on Windows), so
// it can be handed to library calls.  Failures are -1 with errno, named as
// the library names socket errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>

namespace qmapi_test {

// A TCP socket bound to 127.0.0.1 and the port (0: a free one), not
// listening; or -1.
int BindLoopback(unsigned short port);
// A TCP socket bound to 127.0.0.1 on a free port; with backlog 0 or more it
// also listens.  Stores the port; returns the socket, or -1.
int ListenLoopback(int backlog, unsigned short* port);
int StartListening(int fd, int backlog);
// The local port a socket is bound to, or 0.
unsigned short LocalPort(int fd);
// The next connection of a listening socket, or -1 (EAGAIN when a
// non-blocking listener has none yet).
int AcceptConnection(int listener);
// Waits at most timeout_ms for a connection, then accepts it; -1 on time-out
// (ETIMEDOUT) or failure.  Servers that must stop on request call it in
// short turns rather than blocking in accept, which only POSIX lets another
// thread interrupt.
int AcceptWithin(int listener, int timeout_ms);
// A blocking connect to 127.0.0.1:port; the socket, or -1.
int ConnectLoopback(unsigned short port);
// Two connected stream sockets (a socket pair where the system has one, a
// loopback TCP connection on Windows).  0 or -1.
int StreamPair(int fds[2]);
// 127.0.0.1 in network byte order.
uint32_t LoopbackAddress();

// One send or receive.  A send never raises SIGPIPE: a closed peer is
// EPIPE or ECONNRESET.  A non-blocking socket's "not now" is EAGAIN.
ssize_t SendSome(int fd, const void* data, size_t length);
ssize_t ReceiveSome(int fd, void* area, size_t length);
// Sends everything (a blocking socket); false on failure.
bool SendAll(int fd, const void* data, size_t length);
// Ends the sending direction (the peer reads the end of the stream).
int ShutdownSending(int fd);
int CloseSocket(int fd);
// Closing the socket then sends a reset instead of an orderly end.
int ResetOnClose(int fd);
// Bytes received and not yet read, or -1.
int BytesWaiting(int fd);

// Waiting on several sockets at once.  An entry with a negative fd is
// skipped.  Returns the number of entries with events, 0 when the time ran
// out, -1 on failure.
enum SocketEvents : short {
  kReadable = 1,
  kWritable = 2,
  kHangUp = 4,  // reported whether asked for or not, as are errors
  kFailed = 8,
};
struct SocketWait {
  int fd;
  short events;
  short revents;
};
int WaitForSockets(SocketWait* set, size_t count, int timeout_ms);

// Descriptors open in this process (on Windows the handles of files,
// sockets, pipes and devices), for tests that check nothing leaks; -1 where
// the system does not tell.
int CountOpenDescriptors();
// Each of them and what it refers to ("5 socket:[123]"; "0x1c socket" on
// Windows), for naming what leaked; empty where the system does not list
// them.
std::set<std::string> OpenDescriptors();

}  // namespace qmapi_test
