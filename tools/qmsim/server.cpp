// The accept loop and one thread per connection.
#include <arpa/inet.h>
#include <netdb.h>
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

#include "gateway.h"
#include "handlers.h"
#include "host.h"
#include "link.h"
#include "logwriter.h"
#include "qmsim.h"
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
    sockaddr_storage sa{};
    socklen_t sa_length = 0;
    if (!ListenAddress(options_.listen_address, &sa, &sa_length)) {
      error_ = "not an IPv4 or IPv6 address: " + options_.listen_address;
      return -1;
    }
    // The gateway-control service listens two ports below the management
    // service (16-bit wrap).  With a port chosen by the system, pairs are
    // tried until the lower port is free as well.
    for (int attempt = 0; attempt < 64 && listen_fd_ < 0; ++attempt) {
      int fd = Listen(sa, sa_length, options_.port);
      if (fd < 0) break;
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      uint16_t port = PortOf(bound);
      control_fd_ = Listen(sa, sa_length, static_cast<uint16_t>(port - 2));
      if (control_fd_ >= 0) {
        listen_fd_ = fd;
        port_ = port;
        control_port_ = static_cast<uint16_t>(port - 2);
        break;
      }
      close(fd);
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
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    close(control_fd_);
    control_fd_ = -1;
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

  // An address in numbers of either family ("127.0.0.1", "::1", "[::1]").
  static bool ListenAddress(std::string text, sockaddr_storage* sa, socklen_t* length) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
      text = text.substr(1, text.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool ok = res->ai_addrlen <= sizeof *sa &&
              (res->ai_family == AF_INET || res->ai_family == AF_INET6);
    if (ok) {
      std::memcpy(sa, res->ai_addr, res->ai_addrlen);
      *length = res->ai_addrlen;
    }
    freeaddrinfo(res);
    return ok;
  }

  static uint16_t PortOf(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  }

  // A listening socket on the address of `sa` and `port`; -1 on failure.
  static int Listen(sockaddr_storage sa, socklen_t length, uint16_t port) {
    if (sa.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(port);
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, 64) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }

  void AcceptLoop() {
    while (running_) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
      int r = poll(p, 2, 50);
      Reap();
      if (r <= 0) continue;
      for (int i = 0; i < 2; ++i)
        if (p[i].revents & POLLIN) Accept(p[i].fd, i == 1);
    }
  }

  void Accept(int listener, bool control) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!control) ++accepted_;
    std::lock_guard<std::mutex> lock(conn_lock_);
    Scenario scenario = scenario_;
    // A halted machine, and a gateway that is down, answer nothing.
    if (scenario.close_on_accept || host_.halted() || (control && !host_.gateway().IsUp()) ||
        (!control && scenario.max_connections > 0 && live_ >= scenario.max_connections)) {
      close(fd);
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
      close(c.fd);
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
    shutdown(fd, SHUT_RDWR);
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
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0 && read(fd, sink, sizeof sink) <= 0) break;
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
