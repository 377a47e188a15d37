// The emulator's gateway: its up/down state, a simulated table of the
// connections passing through it, and the gateway-control service that
// answers one-line commands written to it on the control port (management
// port minus 2).  It also simulates the host commands that start and stop
// the gateway, restart the management service, and halt or reboot the
// machine, so that none of them reaches a real shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qmsim {

// One connection of the simulated table, listed as
//   mark " " service " " field2 " " field3 " " id " " start "\n"
struct SimConnection {
  char mark = '*';
  std::string service;
  std::string field2;
  std::string field3;
  unsigned long id = 0;
  long start = 0;  // seconds since 1970, firewall clock
};

// Counters the tests read to see what the library asked for.
struct GatewayCounters {
  int greetings = 0;       // "Gxx" commands answered
  int start_requests = 0;  // start request on the management connection
  int start_scripts = 0;   // start script run through the command request
  int stop_scripts = 0;
  int stop_commands = 0;  // "S\n"
  int kills = 0;          // connections killed by id
  int reconfigures = 0;
  int halts = 0;
  int reboots = 0;
  int restarts = 0;
  int refused_host_commands = 0;  // halt, reboot, restart on a model that forbids them
};

// What a host command asks of the simulated machine.
enum class HostAction {
  none,           // not one of ours: the emulator's command runner decides
  start_gateway,  // .../bin/startgw2, startgw2.cmd
  stop_gateway,   // .../bin/stopgw, stopgw.cmd
  restart,        // .../bin/restart, restart
  halt,           // halt, poweroff, shutdown, init 0 and their paths
  reboot,         // reboot, init 6
};

// Classifies a command line by its first word (with or without a path).
// Any spelling of halt, poweroff, shutdown, reboot or init counts: none of
// them may ever reach a shell.
HostAction classify_host_command(const std::string& command);

class Gateway {
 public:
  Gateway();

  bool IsUp() const;
  // Brings the gateway up, after `delay` when one was set (SetStartDelay).
  void Start();
  void Stop();
  // How long a start takes before the service answers; tests use it to
  // make the first probes fail.
  void SetStartDelay(std::chrono::milliseconds delay);

  void SetConnections(std::vector<SimConnection> table);
  std::vector<SimConnection> Connections() const;
  // A table of `count` connections (telnet, ftp, http, ... and one
  // "readmarl"), ids from 1, started `age` seconds before now.
  static std::vector<SimConnection> SampleTable(size_t count, long age);

  // The largest piece of an answer one read request returns (at least 1);
  // small values make a listing span many reads and cut its lines.
  void SetReadChunk(size_t bytes);

  // Whether the simulated model may be halted, rebooted or have its
  // management service restarted (the appliance models may).
  void SetAppliance(bool appliance);
  bool IsAppliance() const;
  // Whether the management service may be restarted even where the host
  // may not be halted (a Windows NT firewall's may).
  void SetServiceRestart(bool allowed);
  // Makes every command that begins with `letter` fail (its write request
  // reports an error); 0 for none.  For tests of what the client does with
  // an exchange that breaks off.
  void SetFailingCommand(char letter);
  // Makes the stop command answer "SERR" and leave the gateway running.
  void SetStopRefused(bool refused);
  // Makes the connection listing stop before its closing line, the reads
  // after it failing (EIO), as when the connection breaks mid-listing.
  void SetListingCut(bool cut);

  // Runs a host command of classify_host_command's kinds.  Returns the
  // command's result for the command request: 0 done, -1 refused (then
  // *error is the errno to report).  `end_service` is set when the
  // simulated machine goes away (halt, reboot) or its management service
  // restarts: the server then ends its connections after replying.
  int RunHostCommand(HostAction action, int* error, bool* end_service);

  GatewayCounters Counters() const;
  void CountStartRequest();

  // One gateway-control connection.  The answer to the last command waits
  // in the session until read requests have taken all of it.
  class Session {
   public:
    explicit Session(Gateway& gateway) : gateway_(gateway) {}
    // A write request: its data is one command.  Returns the count to
    // report back (the whole command is always taken), or -1 with *err set
    // when the gateway was told to fail greetings.
    long Write(const char* data, size_t size, int* err);
    // A read request for up to `count` bytes of the pending answer.
    std::string Read(size_t count);
    // Whether the answer was a cut listing and has been read to its cut.
    bool CutOff() const { return cut_ && taken_ == pending_.size(); }

   private:
    Gateway& gateway_;
    std::string pending_;
    size_t taken_ = 0;
    bool cut_ = false;
  };

 private:
  std::string Answer(const std::string& command);
  std::string Listing() const;

  mutable std::mutex mutex_;
  bool up_ = true;
  std::chrono::steady_clock::time_point up_at_{};
  std::chrono::milliseconds start_delay_{0};
  std::vector<SimConnection> table_;
  size_t read_chunk_ = 4096;
  bool appliance_ = false;
  bool service_restart_ = false;
  char failing_command_ = 0;
  bool stop_refused_ = false;
  bool listing_cut_ = false;
  GatewayCounters counters_;
};

class Stream;

// The current stream of a gateway-control connection: write requests carry
// commands to the gateway, read requests take its answers.
std::unique_ptr<Stream> MakeGatewayStream(Gateway& gateway);
// Whether a control connection serves a request with this code letter.
bool ControlRequestAllowed(uint8_t code);

}  // namespace qmsim
