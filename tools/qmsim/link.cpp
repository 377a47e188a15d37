/*
 * Wraps a transport so that its messages pay the link's delays: the handshake waits out the
 * opening round trips, each request is charged its line time toward the firewall and time-stamped,
 * and each reply waits a round trip after that stamp, then its own line time. Many wrapped
 * transports can share one Link, which orders the waits and releases them all on Stop.
 */
#include "link.h"

#include <algorithm>

namespace qmsim {
namespace {

// Bytes a message costs on the line beyond its body: the frame's length,
// its checksum header and the cipher's padding, about.
constexpr size_t kMessageOverhead = 32;

class LinkedTransport : public Transport {
 public:
  LinkedTransport(std::unique_ptr<Transport> inner, Link& link, int opening_round_trips)
      : inner_(std::move(inner)),
        link_(link),
        opening_(Link::Clock::now() + opening_round_trips * link.round_trip()) {}

  // The inner handshake runs only once the opening delay has passed, and never if the link stopped
  // first.
  bool Handshake() override { return link_.SleepUntil(opening_) && inner_->Handshake(); }

  int ReadRequest(std::vector<uint8_t>& body) override {
    int r = inner_->ReadRequest(body);
    // A closed or failed read passes through unchanged and costs no line time.
    if (r <= 0) return r;
    if (!link_.Transmit(LinkDirection::ToFirewall, body.size() + kMessageOverhead)) return -1;
    // The stamp is taken after the request's line time, so the reply's round trip counts from the
    // moment the request has fully arrived.
    arrived_ = Link::Clock::now();
    return r;
  }

  bool WriteReply(const std::vector<uint8_t>& body) override {
    return link_.SleepUntil(arrived_ + link_.round_trip()) &&
           link_.Transmit(LinkDirection::FromFirewall, body.size() + kMessageOverhead) &&
           inner_->WriteReply(body);
  }

 private:
  std::unique_ptr<Transport> inner_;
  Link& link_;
  Link::Clock::time_point opening_;
  Link::Clock::time_point arrived_;
};

}  // namespace

Link::Link(const LinkOptions& options)
    : round_trip_(std::chrono::milliseconds(std::max(0, options.latency_ms))),
      bytes_per_second_(options.bandwidth_mbit > 0 ? options.bandwidth_mbit * 1e6 / 8 : 0) {}

bool Link::SleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> hold(lock_);
  wake_.wait_until(hold, until, [this] { return stopped_; });
  return !stopped_;
}

bool Link::Transmit(LinkDirection direction, size_t bytes) {
  if (bytes_per_second_ <= 0) return true;
  Clock::time_point done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return false;
    Clock::time_point& free_at = free_at_[static_cast<int>(direction)];
    auto duration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_second_));
    // With 1,000,000 bytes per second, a 1,000-byte body plus 32 of overhead is done about 1.03 ms
    // after the later of now and the end of earlier queued traffic.
    done = std::max(free_at, Clock::now()) + duration;
    free_at = done;
  }
  return SleepUntil(done);
}

void Link::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = true;
  wake_.notify_all();
}

std::unique_ptr<Transport> MakeLinkedTransport(std::unique_ptr<Transport> inner, Link& link,
                                               int opening_round_trips) {
  return std::make_unique<LinkedTransport>(std::move(inner), link, opening_round_trips);
}

}  // namespace qmsim
