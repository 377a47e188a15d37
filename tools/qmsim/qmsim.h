// qmsim: an emulator of the firewall's management service, as a library
// that tests start on a thread and as the qmsim program.
//
// The emulated firewall serves a root directory as its file system (request
// paths are confined to it), answers the information requests from its
// layout, and runs commands through /bin/sh inside the root, bounded in
// time (optionally in a private view whose "/" is the root); on Windows it
// performs the library's own Unix command lines itself and runs any other
// through cmd.exe.  Power commands (halt, reboot, poweroff, shutdown, init)
// are never run: they are recognised and simulated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmsim {

enum class Personality { Unix, WindowsNT };

// How the Unix personality's commands see the file system.
enum class CommandView {
  // This machine's tree, as it is: commands name files by their real paths.
  Host,
  // A private view in a user and mount namespace (bubblewrap) whose "/" is
  // the emulator's root, where this machine allows one; the description and
  // the file requests then use the same paths.  Where it does not, the
  // server says so (Server::view_note) and keeps Host.
  RootAsSlash,
};

// Switches that make the server misbehave in one precise way, for tests of
// the client's failure handling.
struct Scenario {
  bool close_on_accept = false;     // accept, then close at once
  bool silence = false;             // accept, then never send anything
  int silence_ms = 0;               // then close after this long (0: never)
  int challenge_length = 44;        // message length of the challenge frame
  bool bad_challenge_digest = false;
  bool refuse = false;              // challenge with retval -1, errval 1
  bool bad_reply_echo = false;      // replies carry a wrong challenge echo
  bool bad_reply_digest = false;    // replies carry a wrong digest
  bool stat_16_bytes = false;       // status replies carry 16 data bytes
  int drop_after_requests = 0;      // close instead of answering request N+1
  int silent_after_requests = 0;    // answer nothing from request N+1 on, connection kept open
  int negotiation_cut = 0;          // negotiated mode: close after N bytes of message 1
  // An older firewall: reads asking for more than max_block bytes and
  // writes carrying more are refused (EINVAL), and management connections
  // beyond max_connections at a time are closed as soon as they are
  // accepted.  0: no limit.
  int max_block = 0;
  int max_connections = 0;
};

// The network between the firewall and its clients, for a feel of a
// distant firewall on this machine.  Zeroes: the plain local connection.
struct LinkOptions {
  int latency_ms = 0;         // round trip added to every reply, each connection on its own
  double bandwidth_mbit = 0;  // what all connections together carry a second, each direction
};

struct Options {
  std::string listen_address = "127.0.0.1";  // IPv4 or IPv6, in numbers
  uint16_t port = 0;                // 0: a free port, see Server::port()
  std::string password;             // the management password
  std::string root;                 // the firewall's file system (must exist)
  std::string host_name = "qmsim.example.com";
  std::string host_address = "127.0.0.1";
  Personality personality = Personality::Unix;
  std::string version = "5.1.2";    // printed by bin/version
  int version_status = 0;           // bin/version's exit status (Unix), after its line
  std::string model = "QF200";      // model word of the version line
  int command_timeout_ms = 30000;   // a command is killed after this
  CommandView command_view = CommandView::Host;
  double log_rate = 0;              // records a second appended to the log
  long clock_skew = 0;              // seconds the firewall's clock is ahead of this machine's
  // 0: password mode.  Otherwise the server asks for key negotiation and
  // sends this cipher selector: 'D' DES, 'R' RC2/40, any other byte the
  // default (DES); '3' and 'd' are refused by both sides, for tests.
  char negotiate = 0;
  Scenario scenario;
  LinkOptions link;
};

// The emulated host: its directories and what happened on it.
struct Layout {
  std::string root;       // canonical root directory
  std::string install;    // installation directory, programs in bin/
  std::string state;      // state-file directory
  std::string log;        // the firewall's log directory
  std::string etc;        // network configuration directory
};

class Host;
class LogWriter;
class ServerImpl;
class Gateway;

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the root, binds and starts serving on a thread.  0, or -1 with
  // a reason in error().
  int Start();
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

  uint16_t port() const;
  // The gateway-control service's port: the management port minus 2.
  uint16_t control_port() const;
  const std::string& error() const;
  const Layout& layout() const;
  // Whether commands run in the private view whose "/" is the root.
  bool root_is_slash() const;
  // Why a private view was asked for and not had; empty otherwise.
  const std::string& view_note() const;

  // Requests decoded so far with this code letter, over all connections.
  uint64_t RequestCount(char code) const;
  // Connections accepted so far.
  uint64_t ConnectionCount() const;
  // Applies to connections accepted from now on.
  void SetScenario(const Scenario& scenario);
  // Power commands that were recognised and simulated, in order.
  std::vector<std::string> SimulatedCommands() const;
  // Whether the gateway was started by request.
  bool GatewayStarted() const;
  // The writer of the firewall's log ("logfile" in layout().log), begun by
  // Start with its start record.
  LogWriter& log_writer();
  // The simulated gateway: its state, connection table and counters.
  Gateway& gateway();

 private:
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace qmsim
