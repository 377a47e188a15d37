// One firewall as qmc sees it: where it is, how to reach it, and the open
// FirewallAdmin through which a command works on it.  Every message about a
// failure goes through the session, so that it names the firewall and ends
// with the errno text.
#pragma once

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
  bool json = false;
  bool yes = false;
  bool quiet = false;
  int progress = -1;               // -1 automatic, 0 never, 1 always
};

// A firewall to work on.
struct Target {
  std::string label;       // as the user named it (profile name or address)
  std::string address;     // host name or dotted address to connect to
  unsigned short port = 418;
  std::string password_file;  // from the profile; may be empty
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

  // Connects with the password; prints the failure and returns its exit
  // status, or kExitOk.
  int connect(const std::string& password);

  // Prints "qmc: LABEL: WHAT: ERRNO-TEXT" (the errno text left out when err
  // is 0) on standard error, records the failure for JSON fleet output and
  // returns status.
  int fail(int status, const std::string& what, int err);
  // The same with the current errno and kExitRemote.
  int remote_fail(const std::string& what);
  // A failure that a QVException reported: the connection broke or stopped
  // answering in the middle of a command.
  int connection_lost(unsigned long code, int err);

  // In a fleet with --json the failure is printed as this host's value.
  bool failed() const { return failed_; }
  Json failure_json() const;

  // The firewall's description, read once after connecting.
  const FirewallSystemInfo& info();
  bool windows() { return info().m_SystemType == 1; }

 private:
  Target target_;
  Output& out_;
  const Globals& globals_;
  bool fleet_;
  FirewallAdmin admin_;
  std::unique_ptr<FirewallSystemInfo> info_;
  bool failed_ = false;
  int fail_status_ = 0;
  std::string fail_kind_;
  std::string fail_message_;
  int fail_errno_ = 0;
};

// The kind of failure that an exit status stands for, as JSON names it.
const char* status_kind(int status);
