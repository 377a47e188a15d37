// The emulated network link between the firewall and its clients: a round
// trip added to every reply, each connection on its own, and a bandwidth
// that all connections share in each direction.  Every wait ends when the
// link stops, so that a stopping server never hangs on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "qmsim.h"
#include "transport.h"

namespace qmsim {

enum class LinkDirection { ToFirewall, FromFirewall };

class Link {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Link(const LinkOptions& options);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Whether the link adds anything to a plain connection.
  bool active() const { return round_trip_.count() > 0 || bytes_per_second_ > 0; }
  Clock::duration round_trip() const { return round_trip_; }

  // Waits until `until`; false when the link stopped first.
  bool SleepUntil(Clock::time_point until);
  // Waits until `bytes` have passed the link in `direction`, behind what
  // other connections queued before; false when the link stopped first.
  // Idle time is not saved up: a quiet link sends no burst afterwards.
  bool Transmit(LinkDirection direction, size_t bytes);
  // Ends every wait, now and later.
  void Stop();

 private:
  Clock::duration round_trip_;
  double bytes_per_second_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
  // When each direction's line is free again.
  Clock::time_point free_at_[2];
};

// A transport whose messages cross `link`.  The first message of the
// firewall arrives `opening_round_trips` round trips after the accept (the
// TCP handshake's round trip, then one for each exchange of the protocol's
// own handshake, which this wrapper does not see one by one); each reply
// one round trip after its request, plus the time both needed on the line.
std::unique_ptr<Transport> MakeLinkedTransport(std::unique_ptr<Transport> inner, Link& link,
                                               int opening_round_trips);

}  // namespace qmsim
