// One firewall as qmc sees it: where it is, how to reach it, and the open
// FirewallAdmin through which a command works on it.  Every message about a
// failure goes through the session, so that it names the firewall and ends
// with the errno text.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "qmapi/qmadmin.h"

// The global options that every command shares.
struct Globals {
  std::vector<std::string> hosts;  // --host, in order
  std::string hosts_file;          // --hosts
  std::string port;                // --port, empty for the default
  std::string password_file;       // --password-file
  std::string profile;             // --profile
  int jobs = 8;                    // --jobs
  int timeout = 0;                 // --timeout or QMC_TIMEOUT, seconds; 0: the defaults
  bool json = false;
  bool yes = false;
  bool quiet = false;
  int progress = -1;               // -1 automatic, 0 never, 1 always
  std::vector<std::string> jump;   // -J, hops in order; {"none"}: directly
  std::string proxy_command;       // --proxy-command; "none": directly
  bool require_tunnel = false;     // --require-tunnel
};

// How qmc reaches a firewall: directly, through ssh jump hosts, or through a
// proxy command.
struct Tunnel {
  enum class Kind { none, jump, proxy_command } kind = Kind::none;
  std::vector<std::string> hops;  // jump
  std::string command;            // proxy_command
  // "ssh -J a,b", "proxy command 'nc ...'", for messages; "" for none.
  std::string describe() const;
};

// A firewall to work on.
struct Target {
  std::string label;       // as the user named it (profile name or address)
  std::string address;     // host name, dotted address or IPv6 address (no brackets)
  unsigned short port = 418;
  std::string password_file;  // from the profile; may be empty
  Tunnel tunnel;              // the profile's, then the one in effect
  bool require_tunnel = false;  // the profile's require-tunnel=yes, or --require-tunnel
  // "10.0.0.1:418", "fw1.example.net:418", "[2001:db8::1]:418".
  std::string where() const;
};

class Session {
 public:
  Session(Target target, Output& out, const Globals& globals, bool fleet)
      : target_(std::move(target)), out_(out), globals_(globals), fleet_(fleet) {}

  const Target& target() const { return target_; }
  FirewallAdmin& admin() { return admin_; }
  Output& out() { return out_; }
  const Globals& globals() const { return globals_; }
  bool fleet() const { return fleet_; }

  ~Session();

  // Connects with the password; prints the failure and returns its exit
  // status, or kExitOk.
  int connect(const std::string& password);
  // A second connection to the same firewall with the same password and
  // time-outs, for cleaning up after the first one broke; nullptr (nothing
  // printed) when it cannot be made.  An interruption cancels it until the
  // caller calls set_interruptible(nullptr), before it goes away.
  std::unique_ptr<FirewallAdmin> reconnect();

  // Prints "qmc: LABEL: WHAT: ERRNO-TEXT" (the errno text left out when err
  // is 0) on standard error, records the failure for JSON output and
  // returns status.
  int fail(int status, const std::string& what, int err);
  // A failed request: status 1 with the current errno, unless the
  // connection is gone or silent (status 3) or the user interrupted
  // (status 130), which the connection's state tells first.
  int remote_fail(const std::string& what);
  // A file command of the library that failed on the firewall: as
  // remote_fail, except that the library's EIO (the command failed and a
  // status request does not tell why) prints WHAT followed by `why`, with
  // no errno text.
  int command_fail(const std::string& what, const char* why);
  // A local file or directory that could not be used: status 6.
  int local_fail(const std::string& what, const std::string& path, int err);
  // A failure that a QVException reported: the connection broke or stopped
  // answering in the middle of a command.
  int connection_lost(unsigned long code, int err);
  // Status 130 when a stop signal arrived, else 0.
  int interrupted_status();

  bool failed() const { return failed_; }
  int fail_status() const { return fail_status_; }
  // {"error": {"kind", "status", "message", "errno"}}; `status` is the exit
  // status that qmc ends with.
  Json failure_json(int status) const;

  // The firewall's description, read once after connecting.
  const FirewallSystemInfo& info();
  bool windows() { return info().m_SystemType == QMAPI::system_windows_nt; }

 private:
  Target target_;
  Output& out_;
  const Globals& globals_;
  bool fleet_;
  FirewallAdmin admin_;
  std::string password_;  // kept for reconnect(), wiped with the session
  std::unique_ptr<FirewallSystemInfo> info_;
  // The exit status of a tunnel process that failed by itself; 0 when none.
  std::shared_ptr<std::atomic<int>> tunnel_exit_ = std::make_shared<std::atomic<int>>(0);
  // Connect or ConnectVia through the target's tunnel.
  bool open(FirewallAdmin& admin, const std::string& password);
  bool failed_ = false;
  int fail_status_ = 0;
  std::string fail_kind_;
  std::string fail_message_;
  int fail_errno_ = 0;
};

// The kind of failure that an exit status stands for, as JSON names it.
const char* status_kind(int status);
// "ECONNREFUSED" for an errno value; nullptr for 0.
const char* errno_name(int err);
// {"error": {...}} for a failure outside any session (usage errors).
Json error_json(int status, const std::string& message, int err);
