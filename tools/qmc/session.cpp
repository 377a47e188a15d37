#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "qmapi/qvutil.h"

const char* status_kind(int status) {
  switch (status) {
    case kExitOk: return "ok";
    case kExitRemote: return "remote";
    case kExitUsage: return "usage";
    case kExitConnection: return "connection";
    case kExitAuth: return "authentication";
    case kExitInterrupted: return "interrupted";
    default: return "error";
  }
}

// Errors that mean the network path to the firewall, not the firewall's
// answer: the text of these is worth printing after a QVException.
static bool connection_errno(int err) {
  switch (err) {
    case EPIPE: case ECONNRESET: case ECONNREFUSED: case ECONNABORTED: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EHOSTDOWN: case ESHUTDOWN:
    case EMSGSIZE: case ENOBUFS: case EIO: case ENODEV: case ENOTCONN:
      return true;
    default:
      return false;
  }
}

int Session::fail(int status, const std::string& what, int err) {
  std::string message = what;
  if (err != 0) message += std::string(": ") + strerror(err);
  fprintf(stderr, "qmc: %s: %s\n", target_.label.c_str(), message.c_str());
  fflush(stderr);
  if (!failed_) {
    failed_ = true;
    fail_status_ = status;
    fail_kind_ = status_kind(status);
    fail_message_ = message;
    fail_errno_ = err;
  }
  return status;
}

int Session::remote_fail(const std::string& what) { return fail(kExitRemote, what, errno); }

int Session::connection_lost(unsigned long code, int err) {
  std::string what = code == 18001 ? "firewall not responding" : "connection lost";
  return fail(kExitConnection, what, connection_errno(err) ? err : 0);
}

Json Session::failure_json() const {
  Json e = Json::object();
  e.set("kind", fail_kind_);
  e.set("status", fail_status_);
  e.set("message", fail_message_);
  if (fail_errno_ != 0) {
    const char* name = strerrorname_np(fail_errno_);
    e.set("errno", name ? Json(name) : Json(fail_errno_));
  }
  return Json::object().set("error", e);
}

int Session::connect(const std::string& password) {
  // The label already says where when it is the address the user typed.
  std::string address = target_.address + ":" + std::to_string(target_.port);
  bool plain = target_.label == target_.address || target_.label == address;
  std::string where = plain ? "" : " at " + address;
  std::string what = "cannot connect" + (plain ? "" : " to " + address);
  bool ok = false;
  errno = 0;
  try {
    ok = admin_.Connect(target_.address, password, target_.port);
  } catch (const QVException& e) {
    int err = errno;
    return fail(kExitConnection, what, connection_errno(err) ? err : ECONNREFUSED);
  }
  if (ok) return kExitOk;
  int err = errno;
  switch (err) {
    case EACCES:
      return fail(kExitAuth, "authentication failed" + where + " (wrong password?)", 0);
    case EFAULT:
      return fail(kExitConnection, what + ": host name not found", 0);
    default:
      // Connected, but the firewall's description could not be read.
      if (!connection_errno(err) && err != 0 && admin_.GetState() == 0) {
        return fail(kExitRemote, "cannot read the firewall's description" + where, err);
      }
      return fail(kExitConnection, what, err);
  }
}

const FirewallSystemInfo& Session::info() {
  if (!info_) {
    info_ = std::make_unique<FirewallSystemInfo>();
    admin_.GetFirewallInfo(*info_);
  }
  return *info_;
}

