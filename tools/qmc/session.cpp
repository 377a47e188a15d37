#include "session.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "connect.h"
#include "interrupt.h"
#include "qmapi/qmtunnel.h"
#include "qmapi/qvutil.h"
#include "sys.h"

// Connecting (TCP connect and handshake) is bounded by this when --timeout
// is not given; a request keeps the library's network time-out.
static const int kDefaultConnectSeconds = 10;
static const int kCleanupAfterInterruptSeconds = 2;

const char* status_kind(int status) {
  switch (status) {
    case kExitOk: return "ok";
    case kExitRemote: return "remote";
    case kExitUsage: return "usage";
    case kExitConnection: return "connection";
    case kExitAuth: return "authentication";
    case kExitLocal: return "local";
    case kExitInterrupted: return "interrupted";
    default: return "error";
  }
}

const char* errno_name(int err) {
  if (err == 0) return nullptr;
  const char* name = sys_errno_name(err);
  return name ? name : "EUNKNOWN";
}

Json error_json(int status, const std::string& message, int err) {
  Json e = Json::object();
  e.set("kind", status_kind(status));
  e.set("status", status);
  e.set("message", message);
  const char* name = errno_name(err);
  e.set("errno", name ? Json(name) : Json());
  return Json::object().set("error", e);
}

// Errors that mean the network path to the firewall, not the firewall's
// answer: the text of these is worth printing after a QVException.
static bool connection_errno(int err) {
  switch (err) {
    case EPIPE: case ECONNRESET: case ECONNREFUSED: case ECONNABORTED: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EHOSTDOWN: case ESHUTDOWN:
    case EMSGSIZE: case ENOBUFS: case EIO: case ENODEV: case ENOTCONN: case EPROTO:
    case ECANCELED:
      return true;
    default:
      return false;
  }
}

Session::~Session() {
  set_interruptible(nullptr);
  wipe(password_);
}

int Session::fail(int status, const std::string& what, int err) {
  std::string message = what;
  if (err != 0) message += std::string(": ") + sys_error_text(err);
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

int Session::interrupted_status() {
  if (!interrupted()) return kExitOk;
  if (failed_ && fail_status_ == kExitInterrupted) return kExitInterrupted;
  return fail(kExitInterrupted, "interrupted", 0);
}

int Session::remote_fail(const std::string& what) {
  int err = errno;
  if (int st = interrupted_status()) return st;
  // The state is what the library learnt about the connection; an errno
  // alone can be a file-system error invented from a broken reply.
  int state = admin_.GetState();
  if (state == QMAPI::not_responding) return fail(kExitConnection, what + ": firewall not responding", ETIMEDOUT);
  if (state == QMAPI::connection_lost || state == QMAPI::disconnected) {
    return fail(kExitConnection, what + ": connection lost", connection_errno(err) ? err : 0);
  }
  return fail(kExitRemote, what, err);
}

int Session::command_fail(const std::string& what, const char* why) {
  int err = errno;
  if (err == EIO && admin_.GetState() == QMAPI::connected) {
    if (int st = interrupted_status()) return st;
    return fail(kExitRemote, what + why, 0);
  }
  return remote_fail(what);
}

int Session::local_fail(const std::string& what, const std::string& path, int err) {
  return fail(kExitLocal, what + " " + path + " (local)", err);
}

int Session::connection_lost(unsigned long code, int err) {
  if (int st = interrupted_status()) return st;
  int state = admin_.GetState();
  if (code == 18001 || state == QMAPI::not_responding || err == ETIMEDOUT) {
    return fail(kExitConnection, "firewall not responding", ETIMEDOUT);
  }
  return fail(kExitConnection, "connection lost", connection_errno(err) ? err : 0);
}

std::string Target::where() const {
  // An IPv6 address holds colons of its own: the port needs the brackets.
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Json Session::failure_json(int status) const {
  Json e = Json::object();
  e.set("kind", fail_kind_);
  e.set("status", status);
  e.set("message", fail_message_);
  const char* name = errno_name(fail_errno_);
  e.set("errno", name ? Json(name) : Json());
  return Json::object().set("error", e);
}

std::string Tunnel::describe() const {
  switch (kind) {
    case Kind::jump: {
      std::string list;
      for (const auto& h : hops) list += (list.empty() ? "" : ",") + h;
      return "ssh -J " + list;
    }
    case Kind::proxy_command: return "proxy command '" + command + "'";
    case Kind::none: break;
  }
  return "";
}


bool Session::open(FirewallAdmin& admin, const std::string& password) {
  const Tunnel& tunnel = target_.tunnel;
  if (tunnel.kind == Tunnel::Kind::none) return admin.Connect(target_.address, password, target_.port);
  std::shared_ptr<std::atomic<int>> exit_status = tunnel_exit_;
  QMAPI::TunnelExitReport report = [exit_status](int status) { *exit_status = status; };
  QMAPI::StreamFactory factory;
  if (tunnel.kind == Tunnel::Kind::jump) {
    QMAPI::TunnelOptions options;
    const char* ssh = getenv("QMC_SSH");
    if (ssh && *ssh) options.ssh = ssh;
    // ssh may ask for a password or a host key only where there is a terminal.
    options.batchMode = !sys_has_terminal();
    options.connectTimeout = globals_.timeout > 0 ? globals_.timeout : kDefaultConnectSeconds;
    factory = QMAPI::JumpHostFactory(tunnel.hops, target_.address, options, report);
  } else {
    factory = QMAPI::ProxyCommandFactory(tunnel.command, target_.address, report);
  }
  return admin.ConnectVia(target_.address, password, target_.port, factory);
}

int Session::connect(const std::string& password) {
  // The label already says where when it is the address the user typed.
  std::string address = target_.where();
  bool plain = target_.label == target_.address || target_.label == address;
  std::string where = plain ? "" : " at " + address;
  std::string what = "cannot connect" + (plain ? "" : " to " + address);
  password_ = password;
  int bound = globals_.timeout > 0 ? globals_.timeout : kDefaultConnectSeconds;
  admin_.SetTimeouts(bound, globals_.timeout);
  set_interruptible(&admin_);
  bool ok = false;
  unsigned long code = 0;
  errno = 0;
  try {
    ok = open(admin_, password);
  } catch (const QVException& e) {
    code = e.Code();
  }
  if (ok) return kExitOk;
  int err = errno;
  if (int st = interrupted_status()) return st;
  if (target_.tunnel.kind != Tunnel::Kind::none) {
    // The tunnel's own program has said why on standard error; this line
    // says which firewall and which way.
    std::string via = what + " through " + target_.tunnel.describe();
    if (int status = tunnel_exit_->load()) {
      int rc = fail(kExitConnection,
                    via + ": " + (target_.tunnel.kind == Tunnel::Kind::jump ? "ssh" : "the command") +
                        " exited with status " + std::to_string(status),
                    0);
      fail_errno_ = ECONNREFUSED;
      return rc;
    }
    if (code == 0 && err == EINVAL) return fail(kExitUsage, via, err);
    if (code == 0 && (err == ENOENT || err == ENOTSUP))
      return fail(kExitConnection, via + ": cannot start it", err);
  }
  int state = admin_.GetState();
  // Silence or a closed connection, during the handshake or the
  // description, is a connection failure whatever errno came with it: only
  // a completed exchange that rejected the password is an authentication
  // failure.
  if (code == 18001 || state == QMAPI::not_responding || err == ETIMEDOUT) {
    return fail(kExitConnection, "firewall" + where + " not responding", ETIMEDOUT);
  }
  if (code != 0 || state == QMAPI::connection_lost) {
    return fail(kExitConnection, what, connection_errno(err) ? err : ECONNRESET);
  }
  switch (err) {
    case EACCES:
      return fail(kExitAuth, "authentication failed" + where + " (wrong password?)", EACCES);
    case EFAULT: {
      // The resolver's failure has no errno of its own; scripts get the
      // nearest one.
      int status = fail(kExitConnection, what + ": host name not found", 0);
      fail_errno_ = EHOSTUNREACH;
      return status;
    }
    default:
      if (connection_errno(err) || err == 0) return fail(kExitConnection, what, err ? err : ECONNRESET);
      // Connected, but the firewall's description could not be read.
      return fail(kExitRemote, "cannot read the firewall's description" + where, err);
  }
}

std::unique_ptr<FirewallAdmin> Session::reconnect() {
  auto fresh = std::make_unique<FirewallAdmin>();
  int bound = globals_.timeout > 0 ? globals_.timeout : kDefaultConnectSeconds;
  // Whoever interrupted wants qmc to end soon: the clean-up gets a short
  // while, and a second signal cancels it.
  if (interrupted()) bound = std::min(bound, kCleanupAfterInterruptSeconds);
  fresh->SetTimeouts(bound, bound);
  set_interruptible(fresh.get());
  bool ok = false;
  try {
    ok = open(*fresh, password_);
  } catch (const QVException&) {
  }
  if (ok) return fresh;
  set_interruptible(nullptr);
  return nullptr;
}

const FirewallSystemInfo& Session::info() {
  if (!info_) {
    info_ = std::make_unique<FirewallSystemInfo>();
    admin_.GetFirewallInfo(*info_);
  }
  return *info_;
}
