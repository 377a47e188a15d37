// The emulated firewall host: its directory layout inside the root, path
// confinement, command execution and the simulated power commands.  What
// differs between firewall systems sits behind HostPersonality.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"
#include "qmsim.h"

namespace qmsim {

class Host;

// The system-specific side of the host.
class HostPersonality {
 public:
  virtual ~HostPersonality() = default;
  // Adds the system's own files to a fresh layout; false with a reason.
  virtual bool Prepare(const Host& host, std::string* error) = 0;
  // The description text of the "O" request.
  virtual std::string Description(const Host& host) const = 0;
  // Runs a command (power commands never get here): its exit status, or -1
  // with *err set.
  virtual int Run(const Host& host, const std::string& command, int* err) = 0;
  // A request path in the system's own spelling turned into a path of this
  // machine (before confinement); Unix paths are already that.
  virtual std::string NativePath(const std::string& path) const { return path; }
  // Text-mode read and write at the descriptor's position, in the system's
  // line-end convention: bytes delivered or taken, or -1 with *err.  The
  // Unix system stores text as it is.
  virtual int ReadText(int fd, uint8_t* area, int count, int* err) const;
  virtual int WriteText(int fd, const uint8_t* data, int count, int* err) const;
};

std::unique_ptr<HostPersonality> MakeUnixPersonality();
std::unique_ptr<HostPersonality> MakeWindowsNtPersonality();

class Host {
 public:
  explicit Host(const Options& options);
  // Creates the layout under the root; false with a reason.
  bool Prepare(std::string* error);

  const Options& options() const { return options_; }
  const Layout& layout() const { return layout_; }
  HostPersonality& personality() { return *personality_; }

  // Maps a request path to a real path inside the root (relative paths are
  // taken from the root; with the root as "/", absolute ones too, except a
  // path spelled with the root's real place, which is taken as it is).
  // False when the path leaves the root.
  bool Confine(const std::string& path, std::string* real) const;
  // A real path inside the root as the firewall names it: itself, or with
  // the root as "/" the part after the root.
  std::string FirewallPath(const std::string& real) const;
  bool root_is_slash() const { return root_is_slash_; }
  const std::string& view_note() const { return view_note_; }
  // The command line that runs `shell_command` through /bin/sh in the
  // private view, as arguments for execv (bwrap first).
  std::vector<std::string> PrivateViewCommand(const std::string& shell_command) const;

  std::string Description() const { return personality_->Description(*this); }

  // Runs a command: power commands are recorded and answered with 0, every
  // other goes to the personality.  Exit status, or -1 with *err.
  int RunCommand(const std::string& command, int* err);
  // Whether a command line would halt, reboot or power the machine off, or
  // change its run level, in any spelling.
  static bool IsPowerCommand(const std::string& command);

  // The start request: runs the start script and brings the gateway up.
  // Exit status, or -1 with *err.
  int StartGateway(int* err);
  bool GatewayStarted() const { return gateway_started_; }
  Gateway& gateway() { return gateway_; }
  // Counts the halts, reboots and service restarts: every management and
  // control connection of an earlier count ends after its current reply.
  uint64_t service_generation() const { return service_generation_; }
  // Set by a halt: the machine accepts no further connection.
  bool halted() const { return halted_; }
  std::vector<std::string> Simulated() const;

  // Set while the server stops: running commands are killed.
  void SetStopping() { stopping_ = true; }
  bool stopping() const { return stopping_; }

 private:
  // Tries the private view once; on success root_is_slash_ is set,
  // otherwise view_note_ says why not.
  void ProbePrivateView();

  Options options_;
  Layout layout_;
  bool root_is_slash_ = false;
  std::string view_note_;
  std::vector<std::string> view_binds_;  // system directories bound read-only
  std::unique_ptr<HostPersonality> personality_;
  std::atomic<bool> gateway_started_{false};
  std::atomic<bool> stopping_{false};
  Gateway gateway_;
  std::atomic<uint64_t> service_generation_{0};
  std::atomic<bool> halted_{false};
  mutable std::mutex simulated_lock_;
  std::vector<std::string> simulated_;
};

}  // namespace qmsim
