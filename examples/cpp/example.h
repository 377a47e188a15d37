// What the four example programs share: the firewall's address from the
// command line, the password from the environment or a file (never from the
// command line, where other users of the machine could read it), the
// connection with bounded waits, and failures reported with the errno text
// and the exit status that qmc gives for the same kind of failure:
//   0 success, 1 the firewall refused or failed the operation (or a local
//   file failed), 2 usage, 3 the connection failed, broke or went silent,
//   4 the password was not accepted.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qmapi/qmadmin.h"
#include "qmapi/qvutil.h"

namespace example {

enum Status { kOk = 0, kFailed = 1, kUsage = 2, kConnection = 3, kAuthentication = 4 };

// Connecting (TCP connect and handshake) and each request wait at most this
// long for the firewall.
constexpr int kConnectSeconds = 10;
constexpr int kRequestSeconds = 30;

inline const char*& ProgramName() {
  static const char* name = "example";
  return name;
}

// Prints "PROGRAM: WHAT: ERRNO-TEXT" (without the errno text when err is 0)
// and returns status.
inline int Fail(int status, const std::string& what, int err) {
  if (err != 0) std::fprintf(stderr, "%s: %s: %s\n", ProgramName(), what.c_str(), std::strerror(err));
  else std::fprintf(stderr, "%s: %s\n", ProgramName(), what.c_str());
  return status;
}

// The command line: operands in order, and the value of each option that the
// program accepts ("--password-file" always; the others it names).
struct Arguments {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
  std::string Option(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// False, with a message, on an unknown option or one without its value.
inline bool ParseArguments(int argc, char** argv, std::vector<std::string> accepted,
                           Arguments& out) {
  accepted.push_back("--password-file");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') {
      bool known = false;
      for (const auto& name : accepted) known = known || name == arg;
      if (!known || i + 1 >= argc) {
        Fail(kUsage, known ? arg + " needs a value" : "unknown option " + arg, 0);
        return false;
      }
      out.options[arg] = argv[++i];
    } else {
      out.operands.push_back(arg);
    }
  }
  return true;
}

// Converts a whole decimal number within [low, high]; false otherwise.
inline bool ParseNumber(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value < low || value > high) return false;
  out = value;
  return true;
}

struct Target {
  std::string host;
  unsigned short port = 418;  // the firewall's management port
  std::string Where() const {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// "fw1.example.net", "10.0.0.1:5418", "[2001:db8::1]:5418" or "2001:db8::1".
inline bool ParseTarget(const std::string& text, Target& out) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (text.find(':') != std::string::npos && text.find(':') == text.rfind(':')) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
    if (port.empty()) return false;
  }
  long number = out.port;
  if (!port.empty() && !ParseNumber(port, 1, 65535, number)) return false;
  if (host.empty()) return false;
  out.host = host;
  out.port = static_cast<unsigned short>(number);
  return true;
}

// Wipes a password the compiler cannot skip.
inline void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// The first line of --password-file FILE, else $QMAPI_PASSWORD.
inline int ReadPassword(const Arguments& args, std::string& password) {
  std::string file = args.Option("--password-file");
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return Fail(kUsage, "cannot read the password file " + file, errno);
    if (!std::getline(in, password)) return Fail(kUsage, "the password file " + file + " is empty", 0);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return kOk;
  }
  if (const char* env = std::getenv("QMAPI_PASSWORD")) {
    password = env;
    return kOk;
  }
  return Fail(kUsage, "no password: set QMAPI_PASSWORD or give --password-file FILE", 0);
}

// A failed request: the connection's state tells a broken or silent
// connection (status 3) from a refusal by the firewall (status 1).
inline int RequestFailed(FirewallAdmin& admin, const std::string& what) {
  int err = errno;
  switch (admin.GetState()) {
    case QMAPI::not_responding:
      return Fail(kConnection, what + ": the firewall is not responding", ETIMEDOUT);
    case QMAPI::connection_lost:
    case QMAPI::disconnected:
      return Fail(kConnection, what + ": the connection was lost", err);
    default:
      return Fail(kFailed, what, err);
  }
}

// Members that ask for it raise a QVException when the connection breaks
// (code 18000) or stops answering (18001) in the middle of a request.
inline int ConnectionBroke(const QVException& e) {
  if (e.Code() == 18001) return Fail(kConnection, "the firewall stopped responding", ETIMEDOUT);
  return Fail(kConnection, "the connection broke", errno);
}

// Connects with bounded waits; returns kOk or the status of the failure,
// which it has printed.
inline int Connect(FirewallAdmin& admin, const Target& target, const std::string& password) {
  admin.SetTimeouts(kConnectSeconds, kRequestSeconds);
  std::string what = "cannot connect to " + target.Where();
  errno = 0;
  unsigned long code = 0;
  try {
    if (admin.Connect(target.host, password, target.port)) return kOk;
  } catch (const QVException& e) {
    // The connection was refused, broke or went silent: errno says which.
    code = e.Code();
  }
  int err = errno;
  if (code == 18001 || admin.GetState() == QMAPI::not_responding || err == ETIMEDOUT) {
    return Fail(kConnection, what + ": the firewall is not responding", ETIMEDOUT);
  }
  if (code == 0 && err == EACCES) return Fail(kAuthentication, what + ": the password was not accepted", 0);
  // The resolver's failure has no errno text of its own.
  if (err == EFAULT) return Fail(kConnection, what + ": host name not found", 0);
  return Fail(kConnection, what, err != 0 ? err : ECONNRESET);
}

}  // namespace example
