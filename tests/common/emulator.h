// Shared test support for everything that talks to a firewall: an emulator
// started in-process on 127.0.0.1 with a free port and a private root, test
// configuration files, and checks of the diagnostic log.
#pragma once

#include <string>

#ifdef QMAPI_HAVE_QMSIM
#include <memory>

#include "qmsim.h"
#endif

namespace qmapi_test {

// Writes config.cf in the test configuration directory and makes the
// library read it at the next lookup.
void WriteTestConfig(const std::string& content);
// Removes config.cf, so the defaults apply again.
void ClearTestConfig();

// The diagnostic log of this test process, read from a mark on: lines
// written before the mark are ignored.
class LogWatch {
 public:
  LogWatch();  // marks the current end of the log
  std::string Text() const;  // everything written since the mark
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  size_t mark_;
};

#ifdef QMAPI_HAVE_QMSIM
// An emulator on 127.0.0.1 (or ::1 when the options ask for it), port
// chosen by the system, root in a fresh
// temporary directory, started by the constructor (a failure fails the
// test) and stopped by the destructor.
class Emulator {
 public:
  static constexpr const char* kPassword = "emulator-password";
  explicit Emulator(qmsim::Options options = {});
  ~Emulator();

  unsigned short port() const { return server_->port(); }
  const std::string& password() const { return options_.password; }
  const std::string& address() const { return options_.listen_address; }
  qmsim::Server& server() { return *server_; }
  const qmsim::Layout& layout() const { return server_->layout(); }
  // Connects a client in password mode; -1 with errno on failure.
  int Connect() const;

 private:
  qmsim::Options options_;
  std::unique_ptr<qmsim::Server> server_;
};
#endif

}  // namespace qmapi_test
