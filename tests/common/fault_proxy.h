// A TCP proxy for tests that breaks connections on purpose.  It listens on
// 127.0.0.1 (a free port unless it is handed a bound socket), connects each
// accepted client to a target port on 127.0.0.1, and forwards bytes both
// ways.  One fault can hit a chosen connection (or every connection) at a
// chosen byte offset of one direction: the connection is cut, a byte is
// inverted, the proxy goes silent, or it slows down.  It counts the bytes it
// forwarded in each direction of each connection, so that a test can first
// record a clean session and then sweep offsets across it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sockets.h"

namespace qmapi_test {

enum class Direction { kToServer, kToClient };

enum class FaultKind {
  kNone,
  kCut,      // forward the bytes before the offset, then close both sides
  kReset,    // the same, closing with a reset instead of an orderly close
  kFlip,     // invert the byte at the offset, forward everything
  kSilence,  // forward the bytes before the offset, then nothing either way;
             // the sockets stay open until the client closes or the proxy ends
  kSlow,     // from the offset on, forward slow_bytes then pause slow_delay_ms
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  Direction direction = Direction::kToServer;
  uint64_t offset = 0;  // position in that direction's byte stream
  int connection = 0;   // 1 for the first connection accepted, ...; 0 every one
  int slow_bytes = 1;
  int slow_delay_ms = 10;
};

struct ConnectionStats {
  uint64_t to_server = 0;  // bytes forwarded client -> server
  uint64_t to_client = 0;  // bytes forwarded server -> client
  bool fault_hit = false;  // the fault's offset was reached on this connection
  bool open = true;        // the proxy still holds its sockets
};

class FaultProxy {
 public:
  // Listens on a free port of 127.0.0.1.
  explicit FaultProxy(unsigned short target_port);
  // Adopts a socket already bound to 127.0.0.1 (and closes it at the end).
  FaultProxy(int bound_socket, unsigned short target_port);
  ~FaultProxy();  // closes every connection and stops; never waits long
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  unsigned short port() const { return port_; }
  // The fault applied to connections accepted from now on.
  void SetFault(const Fault& fault);
  // Applies the fault to the open connection it names (or to every open
  // one), its offset counted from what that direction has carried so far:
  // for a fault in the next exchange of a connection that is idle now.
  // False when no such connection is open.
  bool ArmFault(const Fault& fault);
  // Connections accepted so far.
  int ConnectionCount() const;
  // Per connection, in the order they were accepted.
  std::vector<ConnectionStats> Connections() const;
  // Waits until the proxy holds no open connection; false when it still does
  // after the time-out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Link;
  void Run();
  void Accept();
  void Pump(Link& link, int side);
  void Close(Link& link);
  void Arm(Link& link, const Fault& fault);

  unsigned short target_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool stop_ = false;  // guarded by mutex_
  Fault fault_;        // guarded by mutex_
  // ArmFault's request to the thread, and the thread's answer.
  std::unique_ptr<Fault> arm_;                // guarded by mutex_
  int armed_ = -1;                            // guarded by mutex_: links armed, -1 pending
  std::vector<std::unique_ptr<Link>> links_;  // owned by the thread
  std::vector<ConnectionStats> stats_;        // guarded by mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread thread_;
};

// A proxy for a firewall's management port and one for its gateway-control
// port, which clients find two ports below the management port.
class FaultProxyPair {
 public:
  FaultProxyPair(unsigned short management_target, unsigned short control_target);
  unsigned short port() const { return management_->port(); }
  FaultProxy& management() { return *management_; }
  FaultProxy& control() { return *control_; }

 private:
  std::unique_ptr<FaultProxy> management_;
  std::unique_ptr<FaultProxy> control_;
};

}  // namespace qmapi_test
