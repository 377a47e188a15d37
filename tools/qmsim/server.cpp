// The accept loop and one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "handlers.h"
#include "host.h"
#include "logwriter.h"
#include "qmsim.h"
#include "transport.h"

namespace qmsim {

class ServerImpl {
 public:
  explicit ServerImpl(Options options) : options_(std::move(options)), host_(options_) {
    for (auto& c : counts_) c = 0;
    scenario_ = options_.scenario;
  }
  ~ServerImpl() { Stop(); }

  int Start() {
    if (!host_.Prepare(&error_)) return -1;
    // Records name the system by its host name without the domain.
    const std::string& host = options_.host_name;
    log_ = std::make_unique<LogWriter>(host_.layout().log, host.substr(0, host.find('.')));
    if (log_->Begin() != 0) {
      error_ = "cannot write the log in " + host_.layout().log;
      return -1;
    }
    log_->StartRate(options_.log_rate);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.listen_address.c_str(), &sa.sin_addr) != 1) {
      error_ = "not an IPv4 address: " + options_.listen_address;
      return -1;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 64) != 0) {
      error_ = std::string("cannot listen: ") + std::strerror(errno);
      if (listen_fd_ >= 0) close(listen_fd_);
      listen_fd_ = -1;
      return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    running_ = true;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return 0;
  }

  void Stop() {
    if (log_) log_->Stop();
    if (!running_.exchange(false)) return;
    host_.SetStopping();
    // Wakes the accept loop's wait at once.
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    std::list<Connection> all;
    {
      std::lock_guard<std::mutex> lock(conn_lock_);
      for (Connection& c : connections_) shutdown(c.fd, SHUT_RDWR);
      all.splice(all.end(), connections_);
    }
    for (Connection& c : all) {
      c.thread.join();
      close(c.fd);
    }
  }

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  const Layout& layout() const { return host_.layout(); }
  uint64_t RequestCount(char code) const { return counts_[static_cast<uint8_t>(code)]; }
  uint64_t ConnectionCount() const { return accepted_; }
  void SetScenario(const Scenario& s) {
    std::lock_guard<std::mutex> lock(conn_lock_);
    scenario_ = s;
  }
  Host& host() { return host_; }
  LogWriter& log_writer() { return *log_; }

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop() {
    while (running_) {
      pollfd p{listen_fd_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      Reap();
      if (r <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(conn_lock_);
      Scenario scenario = scenario_;
      if (scenario.close_on_accept) {
        close(fd);
        continue;
      }
      connections_.emplace_back();
      Connection& c = connections_.back();
      c.fd = fd;
      c.thread = std::thread([this, &c, scenario] {
        Serve(c.fd, scenario);
        c.done = true;
      });
    }
  }

  // Joins the threads of connections that ended.
  void Reap() {
    std::list<Connection> finished;
    {
      std::lock_guard<std::mutex> lock(conn_lock_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (Connection& c : finished) {
      c.thread.join();
      close(c.fd);
    }
  }

  void Serve(int fd, const Scenario& scenario) {
    if (scenario.silence) {
      // Say nothing; wait for the client to give up, the server to stop or
      // the silence to run out.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(scenario.silence_ms);
      char sink[256];
      while (running_) {
        int wait_ms = 100;
        if (scenario.silence_ms > 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) > 0 && read(fd, sink, sizeof sink) <= 0) break;
      }
    } else {
      std::unique_ptr<Transport> transport = MakePasswordTransport(fd, options_.password, scenario);
      if (transport->Handshake()) Converse(*transport, scenario);
    }
    // The descriptor is closed by whoever joins this thread, so that Stop
    // never shuts down a number the system has handed out again.
    shutdown(fd, SHUT_RDWR);
  }

  void Converse(Transport& transport, const Scenario& scenario) {
    Session session(host_, scenario);
    std::vector<uint8_t> body;
    int served = 0;
    while (running_) {
      if (transport.ReadRequest(body) <= 0) return;
      ++counts_[body.empty() ? 0 : body[0]];
      if (scenario.drop_after_requests > 0 && served >= scenario.drop_after_requests) return;
      Reply reply;
      if (!session.Handle(body, &reply)) return;
      if (!transport.WriteReply(reply.Body())) return;
      ++served;
    }
  }

  Options options_;
  Host host_;
  std::unique_ptr<LogWriter> log_;
  std::string error_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex conn_lock_;
  std::list<Connection> connections_;
  Scenario scenario_;
  std::array<std::atomic<uint64_t>, 256> counts_;
  std::atomic<uint64_t> accepted_{0};
};

Server::Server(Options options) : impl_(std::make_unique<ServerImpl>(std::move(options))) {}
Server::~Server() = default;
int Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
uint16_t Server::port() const { return impl_->port(); }
const std::string& Server::error() const { return impl_->error(); }
const Layout& Server::layout() const { return impl_->layout(); }
uint64_t Server::RequestCount(char code) const { return impl_->RequestCount(code); }
uint64_t Server::ConnectionCount() const { return impl_->ConnectionCount(); }
void Server::SetScenario(const Scenario& scenario) { impl_->SetScenario(scenario); }
std::vector<std::string> Server::SimulatedCommands() const { return impl_->host().Simulated(); }
bool Server::GatewayStarted() const { return impl_->host().GatewayStarted(); }
LogWriter& Server::log_writer() { return impl_->log_writer(); }

}  // namespace qmsim
