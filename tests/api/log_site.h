// A firewall with a log for the log reader's tests: the emulator on
// 127.0.0.1, a FirewallAdmin connected to it, and the writer of its log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logwriter.h"
#include "qmsim.h"

class FirewallAdmin;
class FirewallEvent;

// The seq that a record of the log writer carries in its text, or 0.
uint64_t SeqOf(const FirewallEvent& event);

class LogSite {
 public:
  explicit LogSite(qmsim::Personality system = qmsim::Personality::Unix);
  ~LogSite();
  LogSite(const LogSite&) = delete;
  LogSite& operator=(const LogSite&) = delete;

  FirewallAdmin& admin();
  qmsim::LogWriter& writer();
  // A file of the firewall's log directory, by the path the firewall knows
  // it by (the emulator's paths are the real ones).
  std::string Path(const std::string& name = "logfile") const;
  // Read requests the firewall has answered so far.
  uint64_t ReadRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
