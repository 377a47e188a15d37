// The accept loop and one thread per connection.
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "gateway.h"
#include "handlers.h"
#include "host.h"
#include "link.h"
#include "logwriter.h"
#include "qmsim.h"
#include "sim_sys.h"
#include "support/platform/net.h"
#include "transport.h"

namespace qmsim {

class ServerImpl {
 public:
  explicit ServerImpl(Options options)
      : options_(std::move(options)), host_(options_), link_(options_.link) {
    for (auto& c : counts_) c = 0;
    scenario_ = options_.scenario;
  }
  ~ServerImpl() { Stop(); }

  int Start() {
    if (!host_.Prepare(&error_)) return -1;
    // Records name the system by its host name without the domain.
    const std::string& host = options_.host_name;
    log_ = std::make_unique<LogWriter>(
        host_.layout().log, host.substr(0, host.find('.')),
        options_.personality == Personality::WindowsNT ? "\r\n" : "\n");
    if (log_->Begin() != 0) {
      error_ = "cannot write the log in " + host_.layout().log;
      return -1;
    }
    log_->StartRate(options_.log_rate);
    std::string address = options_.listen_address;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    if (!sim_is_address(address)) {
      error_ = "not an IPv4 or IPv6 address: " + options_.listen_address;
      return -1;
    }
    // The gateway-control service listens two ports below the management
    // service (16-bit wrap).  With a port chosen by the system, pairs are
    // tried until the lower port is free as well.
    for (int attempt = 0; attempt < 64 && listen_fd_ < 0; ++attempt) {
      int fd = sim_listen(address, options_.port);
      if (fd < 0) break;
      uint16_t port = static_cast<uint16_t>(sim_local_port(fd));
      control_fd_ = sim_listen(address, static_cast<uint16_t>(port - 2));
      if (control_fd_ >= 0) {
        listen_fd_ = fd;
        port_ = port;
        control_port_ = static_cast<uint16_t>(port - 2);
        break;
      }
      plat_close_socket(fd);
      if (options_.port != 0) break;
    }
    if (listen_fd_ < 0) {
      error_ = std::string("cannot listen: ") + std::strerror(errno);
      return -1;
    }
    running_ = true;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return 0;
  }

  void Stop() {
    if (log_) log_->Stop();
    if (!running_.exchange(false)) return;
    host_.SetStopping();
    link_.Stop();
    // Wakes the accept loop's wait at once.
    plat_shutdown_socket(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    plat_close_socket(listen_fd_);
    listen_fd_ = -1;
    plat_close_socket(control_fd_);
    control_fd_ = -1;
    std::list<Connection> all;
    {
      std::lock_guard<std::mutex> lock(conn_lock_);
      for (Connection& c : connections_) sim_wake_socket(c.fd);
      all.splice(all.end(), connections_);
    }
    for (Connection& c : all) {
      c.thread.join();
      plat_close_socket(c.fd);
    }
  }

  uint16_t port() const { return port_; }
  uint16_t control_port() const { return control_port_; }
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
      const int fds[2] = {listen_fd_, control_fd_};
      bool ready[2];
      int r = sim_wait_listeners(fds, 50, ready);
      Reap();
      if (r <= 0) continue;
      for (int i = 0; i < 2; ++i)
        if (ready[i]) Accept(fds[i], i == 1);
    }
  }

  void Accept(int listener, bool control) {
    int fd = sim_accept(listener);
    if (fd < 0) return;
    if (!control) ++accepted_;
    std::lock_guard<std::mutex> lock(conn_lock_);
    Scenario scenario = scenario_;
    // A halted machine, and a gateway that is down, answer nothing.
    if (scenario.close_on_accept || host_.halted() || (control && !host_.gateway().IsUp()) ||
        (!control && scenario.max_connections > 0 && live_ >= scenario.max_connections)) {
      plat_close_socket(fd);
      return;
    }
    if (!control) ++live_;
    connections_.emplace_back();
    Connection& c = connections_.back();
    c.fd = fd;
    c.thread = std::thread([this, &c, scenario, control] {
      Serve(c.fd, scenario, control);
      if (!control) --live_;
      c.done = true;
    });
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
      plat_close_socket(c.fd);
    }
  }

  void Serve(int fd, const Scenario& scenario, bool control) {
    if (scenario.silence) {
      Silence(fd, scenario.silence_ms);
    } else {
      std::unique_ptr<Transport> transport =
          options_.negotiate ? MakeNegotiatedTransport(fd, options_.password, options_.negotiate,
                                                       scenario)
                             : MakePasswordTransport(fd, options_.password, scenario);
      // Password mode opens with the challenge; negotiated mode needs one
      // more exchange before the first request.
      if (link_.active())
        transport = MakeLinkedTransport(std::move(transport), link_, options_.negotiate ? 3 : 2);
      if (transport->Handshake() && Converse(*transport, scenario, control)) Silence(fd, 0);
    }
    // The descriptor is closed by whoever joins this thread, so that Stop
    // never shuts down a number the system has handed out again.
    plat_shutdown_socket(fd);
  }

  // Says nothing; waits for the client to give up, the server to stop or
  // the silence to run out (ms of 0: never).
  void Silence(int fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char sink[256];
    while (running_) {
      int wait_ms = 100;
      if (ms > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
      }
      if (plat_wait_readable(fd, wait_ms) > 0 && plat_recv(fd, sink, sizeof sink) <= 0) break;
    }
  }

  // Serves requests until the connection ends; true when the scenario
  // says to fall silent instead.
  bool Converse(Transport& transport, const Scenario& scenario, bool control) {
    Session session(host_, scenario);
    // On a control connection the current stream carries the gateway's
    // commands and answers, and nothing else is offered.
    if (control) session.SetStream(MakeGatewayStream(host_.gateway()));
    uint64_t generation = host_.service_generation();
    std::vector<uint8_t> body;
    int served = 0;
    while (running_) {
      if (transport.ReadRequest(body) <= 0) return false;
      ++counts_[body.empty() ? 0 : body[0]];
      if (scenario.drop_after_requests > 0 && served >= scenario.drop_after_requests) return false;
      if (scenario.silent_after_requests > 0 && served >= scenario.silent_after_requests)
        return true;
      Reply reply;
      if (control && !body.empty() && !ControlRequestAllowed(body[0]))
        reply = Reply::Failure(EINVAL);
      else if (!session.Handle(body, &reply))
        return false;
      if (!transport.WriteReply(reply.Body())) return false;
      ++served;
      // A halt, reboot or restart ends the service's connections.
      if (host_.service_generation() != generation) return false;
    }
    return false;
  }

  Options options_;
  Host host_;
  Link link_;
  std::unique_ptr<LogWriter> log_;
  std::string error_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex conn_lock_;
  std::list<Connection> connections_;
  Scenario scenario_;
  std::array<std::atomic<uint64_t>, 256> counts_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<int> live_{0};  // management connections being served
};

Server::Server(Options options) : impl_(std::make_unique<ServerImpl>(std::move(options))) {}
Server::~Server() = default;
int Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
uint16_t Server::port() const { return impl_->port(); }
uint16_t Server::control_port() const { return impl_->control_port(); }
Gateway& Server::gateway() { return impl_->host().gateway(); }
const std::string& Server::error() const { return impl_->error(); }
const Layout& Server::layout() const { return impl_->layout(); }
bool Server::root_is_slash() const { return impl_->host().root_is_slash(); }
const std::string& Server::view_note() const { return impl_->host().view_note(); }
uint64_t Server::RequestCount(char code) const { return impl_->RequestCount(code); }
uint64_t Server::ConnectionCount() const { return impl_->ConnectionCount(); }
void Server::SetScenario(const Scenario& scenario) { impl_->SetScenario(scenario); }
std::vector<std::string> Server::SimulatedCommands() const { return impl_->host().Simulated(); }
bool Server::GatewayStarted() const { return impl_->host().GatewayStarted(); }
LogWriter& Server::log_writer() { return impl_->log_writer(); }

}  // namespace qmsim
