#include "common/fault_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "support/platform/net.h"

namespace qmapi_test {
namespace {

// A source is not read while this much of it waits for its destination, so
// a peer that stops reading slows the other one down as it would directly.
constexpr size_t kMaxPending = 256 * 1024;
// Longest sleep of the proxy's thread: bounds how long a stop can take.
constexpr int kTickMs = 100;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connects to the target; a loopback connect completes or fails at once, the
// send time-out only guards against a listener whose backlog is full.
int ConnectTo(unsigned short port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  plat_set_send_timeout(fd, 2000);
  plat_set_nonblocking(fd, true);
  return fd;
}

}  // namespace

// One proxied connection.  Side 0 is the client, side 1 the server; way[s]
// carries what side s sends to the other side.
struct FaultProxy::Link {
  struct Way {
    std::vector<uint8_t> pending;  // received, not yet forwarded
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t slow_from = UINT64_MAX;  // stream position where pacing starts
    int64_t next_ms = 0;              // pacing: no write before this time
    bool eof = false;                 // the source closed its sending side
    bool shut = false;                // the destination was told so
  };
  size_t index = 0;  // into stats_
  int fd[2] = {-1, -1};
  Fault fault;
  Way way[2];
  // A cut or silence was hit on way halt_way: that way forwards what it
  // holds (the bytes before the offset), the other way stops at once.
  bool halted = false;
  int halt_way = 0;
  bool silent = false;  // the silence is complete: nothing moves any more
  bool closed = false;
};

FaultProxy::FaultProxy(unsigned short target_port) : FaultProxy(BindLoopback(0), target_port) {}

FaultProxy::FaultProxy(int bound_socket, unsigned short target_port)
    : target_(target_port), listen_fd_(bound_socket) {
  if (listen_fd_ < 0 || StartListening(listen_fd_, 16) != 0 || StreamPair(wake_) != 0) {
    ADD_FAILURE() << "fault proxy could not listen: errno " << errno;
    return;
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) plat_set_nonblocking(fd, true);
  port_ = LocalPort(listen_fd_);
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (wake_[1] >= 0) {
    char b = 0;
    SendSome(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (auto& link : links_) Close(*link);
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) CloseSocket(fd);
}

void FaultProxy::SetFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

bool FaultProxy::ArmFault(const Fault& fault) {
  std::unique_lock<std::mutex> lock(mutex_);
  arm_ = std::make_unique<Fault>(fault);
  armed_ = -1;
  lock.unlock();
  char b = 0;
  SendSome(wake_[1], &b, 1);
  lock.lock();
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return armed_ >= 0; });
  arm_.reset();
  return armed_ > 0;
}

void FaultProxy::Arm(Link& link, const Fault& fault) {
  const int w = fault.direction == Direction::kToServer ? 0 : 1;
  link.fault = fault;
  link.fault.offset += link.way[w].received;
  if (fault.kind == FaultKind::kSlow) link.way[w].slow_from = link.fault.offset;
}

int FaultProxy::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(stats_.size());
}

std::vector<ConnectionStats> FaultProxy::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

bool FaultProxy::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] {
    return std::none_of(stats_.begin(), stats_.end(),
                        [](const ConnectionStats& s) { return s.open; });
  });
}

void FaultProxy::Run() {
  std::vector<SocketWait> fds;
  std::vector<std::pair<Link*, int>> owners;  // which link side each entry is
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      if (arm_ && armed_ < 0) {
        int n = 0;
        for (auto& link : links_) {
          if (link->closed ||
              (arm_->connection != 0 && static_cast<int>(link->index) + 1 != arm_->connection))
            continue;
          Arm(*link, *arm_);
          ++n;
        }
        armed_ = n;
        changed_.notify_all();
      }
    }
    const int64_t now = NowMs();
    int timeout = kTickMs;
    fds.assign({{wake_[0], kReadable, 0}, {listen_fd_, kReadable, 0}});
    owners.assign(2, {nullptr, 0});
    for (auto& link : links_) {
      for (int s = 0; s < 2; ++s) {
        const Link::Way& in = link->way[s];
        const Link::Way& out = link->way[1 - s];
        short events = 0;
        // A silent link still reads (and drops) so that it sees the client go.
        if (!in.eof && (link->silent || in.pending.size() < kMaxPending)) events |= kReadable;
        if (!link->silent && !out.pending.empty()) {
          if (out.next_ms <= now)
            events |= kWritable;
          else
            timeout = std::min<int64_t>(timeout, out.next_ms - now);
        }
        // A negative descriptor is skipped by the wait, so a closed peer whose
        // socket is no longer read cannot end every wait at once.
        fds.push_back({events ? link->fd[s] : -1, events, 0});
        owners.push_back({link.get(), s});
      }
    }
    if (WaitForSockets(fds.data(), fds.size(), std::max(timeout, 0)) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char drain[64];
      while (ReceiveSome(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & kReadable) Accept();
    const int64_t after = NowMs();
    for (size_t i = 2; i < fds.size(); ++i) {
      auto [link, side] = owners[i];
      if (!link->closed && (fds[i].revents & (kReadable | kHangUp | kFailed))) Pump(*link, side);
    }
    // Writes are tried for every link on every round; a socket that is not
    // ready just refuses with EAGAIN.
    for (auto& link : links_) {
      for (int w = 0; w < 2 && !link->closed && !link->silent; ++w) {
        Link::Way& way = link->way[w];
        if (link->halted && w != link->halt_way) continue;
        while (!way.pending.empty() && way.next_ms <= after) {
          size_t n = way.pending.size();
          bool pace = false;
          if (way.sent >= way.slow_from) {
            n = std::min<size_t>(n, std::max(link->fault.slow_bytes, 1));
            pace = true;
          } else if (way.slow_from != UINT64_MAX) {
            n = std::min<uint64_t>(n, way.slow_from - way.sent);
          }
          ssize_t sent;
          {
            // Counted under the same lock as the send: a peer that has
            // received the bytes and then reads the counts finds them there.
            std::lock_guard<std::mutex> lock(mutex_);
            sent = SendSome(link->fd[1 - w], way.pending.data(), n);
            if (sent > 0)
              (w == 0 ? stats_[link->index].to_server : stats_[link->index].to_client) += sent;
          }
          if (sent < 0) {
            if (errno != EAGAIN && errno != EINTR) Close(*link);
            break;
          }
          way.pending.erase(way.pending.begin(), way.pending.begin() + sent);
          way.sent += sent;
          if (pace) way.next_ms = after + link->fault.slow_delay_ms;
        }
        if (link->closed || !way.pending.empty()) continue;
        if (link->halted) {
          // Everything before the offset is out: now the fault takes over.
          if (link->fault.kind == FaultKind::kSilence) {
            link->silent = true;
            for (auto& other : link->way) other.pending.clear();
          } else {
            Close(*link);
          }
        } else if (way.eof && !way.shut) {
          ShutdownSending(link->fd[1 - w]);
          way.shut = true;
          if (link->way[1 - w].shut) Close(*link);
        }
      }
    }
    links_.erase(std::remove_if(links_.begin(), links_.end(),
                                [](const std::unique_ptr<Link>& l) { return l->closed; }),
                 links_.end());
  }
}

void FaultProxy::Accept() {
  int client = AcceptConnection(listen_fd_);
  if (client < 0) return;
  plat_set_nonblocking(client, true);
  auto link = std::make_unique<Link>();
  link->fd[0] = client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link->index = stats_.size();
    stats_.push_back({});
    const int number = static_cast<int>(stats_.size());
    if (fault_.connection == 0 || fault_.connection == number) link->fault = fault_;
  }
  link->fd[1] = ConnectTo(target_);
  if (link->fd[1] < 0) {
    Close(*link);  // the client sees its connection closed, as if refused
    return;
  }
  if (link->fault.kind == FaultKind::kSlow) {
    link->way[link->fault.direction == Direction::kToServer ? 0 : 1].slow_from = link->fault.offset;
  }
  links_.push_back(std::move(link));
}

// Reads what side `side` sent and applies the fault when its offset arrives.
void FaultProxy::Pump(Link& link, int side) {
  Link::Way& way = link.way[side];
  uint8_t buf[16384];
  ssize_t n = ReceiveSome(link.fd[side], buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) Close(link);
    return;
  }
  if (n == 0) {
    way.eof = true;
    // A silent or halted link ends when its client leaves; a server that
    // leaves is not passed on.
    if ((link.silent || link.halted) && side == 0) Close(link);
    return;
  }
  const uint64_t start = way.received;
  way.received += n;
  if (link.silent || link.halted) return;  // dropped
  size_t keep = n;
  const Fault& f = link.fault;
  const int fault_way = f.direction == Direction::kToServer ? 0 : 1;
  if (f.kind != FaultKind::kNone && side == fault_way && f.offset >= start &&
      f.offset < way.received) {
    const size_t at = f.offset - start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stats_[link.index].fault_hit = true;
    }
    switch (f.kind) {
      case FaultKind::kFlip:
        buf[at] ^= 0xFF;
        break;
      case FaultKind::kCut:
      case FaultKind::kReset:
      case FaultKind::kSilence:
        keep = at;
        link.halted = true;
        link.halt_way = side;
        link.way[1 - side].pending.clear();
        break;
      case FaultKind::kSlow:
      case FaultKind::kNone:
        break;
    }
  }
  way.pending.insert(way.pending.end(), buf, buf + keep);
}

void FaultProxy::Close(Link& link) {
  if (link.closed) return;
  link.closed = true;
  for (int fd : link.fd) {
    if (fd < 0) continue;
    if (link.halted && link.fault.kind == FaultKind::kReset) ResetOnClose(fd);
    CloseSocket(fd);
  }
  link.fd[0] = link.fd[1] = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_[link.index].open = false;
  }
  changed_.notify_all();
}

FaultProxyPair::FaultProxyPair(unsigned short management_target, unsigned short control_target) {
  // Free ports come from the system one at a time; hold each candidate until
  // one is found whose neighbour two below is free too.
  std::vector<int> tried;
  for (int attempt = 0; attempt < 64 && !management_; ++attempt) {
    int a = BindLoopback(0);
    if (a < 0) break;
    const unsigned short p = LocalPort(a);
    int b = p > 1025 ? BindLoopback(p - 2) : -1;
    if (b < 0) {
      tried.push_back(a);
      continue;
    }
    management_ = std::make_unique<FaultProxy>(a, management_target);
    control_ = std::make_unique<FaultProxy>(b, control_target);
  }
  for (int fd : tried) CloseSocket(fd);
  if (!management_) {
    ADD_FAILURE() << "no pair of free ports P and P-2 found";
    management_ = std::make_unique<FaultProxy>(management_target);
    control_ = std::make_unique<FaultProxy>(control_target);
  }
}

}  // namespace qmapi_test
