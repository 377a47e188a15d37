// qmapi._core: the library's classes for the Python package.  This layer
// only moves data and failures across: every blocking call runs with the GIL
// released, and a failure becomes a Python exception built by the pure-Python
// layer (qmapi._errors.make) from a kind, the errno and what was being done.
// The kind is decided here, from the object's state first and errno second,
// because only here is the state read right after the failing call.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "qmapi/qmlog.h"
#include "qmapi/qmtransfer.h"
#include "qmapi/qmtunnel.h"
#include "qmapi/qvutil.h"
#include "qmapi/version.h"

namespace py = pybind11;

namespace {

// How a failure is presented to Python; qmapi._errors maps each to a class.
enum class Kind { remote, lost, not_responding, authentication, connect_failed, local };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::remote: return "remote";
    case Kind::lost: return "lost";
    case Kind::not_responding: return "not_responding";
    case Kind::authentication: return "authentication";
    case Kind::connect_failed: return "connect_failed";
    case Kind::local: return "local";
  }
  return "remote";
}

constexpr unsigned long kNotRespondingCode = 18001;

// Errors that mean the network path to the firewall, not its answer.
bool connection_errno(int err) {
  switch (err) {
    case EPIPE: case ECONNRESET: case ECONNREFUSED: case ECONNABORTED: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EHOSTDOWN: case ESHUTDOWN:
    case ENOTCONN: case EPROTO:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void raise(Kind kind, int err, const std::string& what, const std::string& host,
                        const std::string& path) {
  py::object make = py::module_::import("qmapi._errors").attr("make");
  py::object exc = make(kind_name(kind), err, what, host,
                        path.empty() ? py::object(py::none()) : py::object(py::str(path)));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Ctrl-C during a blocking call of the main thread.  Python's own SIGINT
// handler only records the signal: the KeyboardInterrupt is raised when the
// main thread runs Python code again, which a call waiting on a silent
// firewall or a long command would delay until the request time-out.  While
// such a call runs, a handler of ours sits in front of Python's: it lets
// Python record the signal, then cancels the call's connection (Cancel only
// sets a flag and shuts sockets down, which a signal handler may do).  After
// the call the pending KeyboardInterrupt is raised, whatever the call did.
// A transfer is first given the chance to stop at its next block, through
// its progress check, so that it cleans up after itself on a connection
// that still works; only one stuck for longer is cancelled.
namespace interrupt {

std::atomic<FirewallAdmin*> g_target{nullptr};
std::atomic<bool> g_defer{false};
std::atomic<bool> g_tripped{false};
struct sigaction g_python {};
unsigned long g_main_thread = 0;
py::object* g_getsignal = nullptr;
py::object* g_default = nullptr;

void handler(int sig, siginfo_t* info, void* context) {
  if (g_python.sa_flags & SA_SIGINFO) {
    g_python.sa_sigaction(sig, info, context);
  } else if (g_python.sa_handler != SIG_DFL && g_python.sa_handler != SIG_IGN) {
    g_python.sa_handler(sig);
  }
  g_tripped.store(true);
  if (!g_defer.load()) {
    if (FirewallAdmin* admin = g_target.load()) admin->Cancel();
  }
}

// Made with the GIL held, before the GIL is released for the call.  Active
// only on the main thread (the only one that gets KeyboardInterrupt), when
// SIGINT raises KeyboardInterrupt (not when the script handles or ignores
// it), and for the outermost call (a progress callback may call again).
class Watch {
 public:
  Watch(FirewallAdmin& admin, bool defer) {
    if (PyThread_get_thread_ident() != g_main_thread || g_target.load() != nullptr) return;
    if (!g_getsignal || !(*g_getsignal)(SIGINT).is(*g_default)) return;
    struct sigaction ours {};
    if (sigaction(SIGINT, nullptr, &g_python) != 0) return;
    if (!(g_python.sa_flags & SA_SIGINFO) &&
        (g_python.sa_handler == SIG_DFL || g_python.sa_handler == SIG_IGN))
      return;
    ours.sa_sigaction = handler;
    ours.sa_mask = g_python.sa_mask;
    ours.sa_flags = (g_python.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    g_tripped.store(false);
    g_defer.store(defer);
    g_target.store(&admin);
    if (sigaction(SIGINT, &ours, nullptr) != 0) {
      g_target.store(nullptr);
      return;
    }
    active_ = true;
  }
  ~Watch() { end(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Puts Python's handler back; safe to call twice.
  void end() {
    if (!active_) return;
    active_ = false;
    sigaction(SIGINT, &g_python, nullptr);
    g_target.store(nullptr);
  }
  bool active() const { return active_; }
  static bool tripped() { return g_tripped.load(); }

  // With the GIL held after the call: raises the KeyboardInterrupt that a
  // Ctrl-C during the call left pending.
  void raise_pending() {
    bool was_active = active_;
    end();
    if (was_active && g_tripped.load() && PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  bool active_ = false;
};

// Cancels a deferred call (a transfer) that has not stopped within a second
// of the Ctrl-C: its progress check did not run, so a block is stuck.
class Escalation {
 public:
  Escalation(std::function<void()> cancel, bool active) {
    if (!active) return;
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      std::unique_lock<std::mutex> lock(mutex_);
      int since = -1;
      while (!done_) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (since < 0 && g_tripped.load()) since = 0;
        if (since >= 0 && ++since > 10) {
          cancel();
          return;
        }
      }
    });
  }
  ~Escalation() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Escalation(const Escalation&) = delete;
  Escalation& operator=(const Escalation&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace interrupt

// Where a failed call left things, taken with the GIL released right after it.
struct Outcome {
  bool ok = true;
  int err = 0;
  bool threw = false;
  unsigned long code = 0;
  int state = QMAPI::connected;
};

// An exception set by a callback (progress, interrupt) while the library ran.
struct Pending {
  py::object type, value, trace;
  bool set() const { return static_cast<bool>(type); }
  void take() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    type = py::reinterpret_steal<py::object>(t);
    value = py::reinterpret_steal<py::object>(v);
    trace = py::reinterpret_steal<py::object>(tb);
  }
  [[noreturn]] void restore() {
    PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
    throw py::error_already_set();
  }
};

class Admin {
 public:
  Admin() = default;
  ~Admin() {
    py::gil_scoped_release nogil;
    admin_.Disconnect();
  }

  // "password", "negotiated-des", "negotiated-rc2-40", or "" when not connected.
  std::string protection() const {
    switch (admin_.GetProtection()) {
      case QMAPI::protection_password: return "password";
      case QMAPI::protection_negotiated_des: return "negotiated-des";
      case QMAPI::protection_negotiated_rc2_40: return "negotiated-rc2-40";
      case QMAPI::protection_none: break;
    }
    return "";
  }
  bool tunnelled() const { return admin_.IsConnectedVia(); }

  void connect(const std::string& host, const std::string& password, unsigned short port,
               int connect_timeout, int request_timeout, const std::vector<std::string>& jump,
               const std::string& proxy_command, const std::string& ssh) {
    host_ = host;
    bool ok = false;
    unsigned long code = 0;
    int err = 0, state;
    // Through a tunnel: a process per connection, whose failure it reports.
    auto tunnel_exit = std::make_shared<std::atomic<int>>(0);
    QMAPI::TunnelExitReport report = [tunnel_exit](int status) { *tunnel_exit = status; };
    QMAPI::StreamFactory factory;
    std::string via;
    if (!jump.empty()) {
      QMAPI::TunnelOptions options;
      if (!ssh.empty()) options.ssh = ssh;
      options.batchMode = !isatty(STDIN_FILENO);
      options.connectTimeout = connect_timeout;
      factory = QMAPI::JumpHostFactory(jump, host, options, report);
      for (const auto& hop : jump) via += (via.empty() ? "" : ",") + hop;
      via = " through ssh -J " + via;
    } else if (!proxy_command.empty()) {
      factory = QMAPI::ProxyCommandFactory(proxy_command, host, report);
      via = " through the proxy command";
    }
    interrupt::Watch watch(admin_, false);
    {
      py::gil_scoped_release nogil;
      admin_.SetTimeouts(connect_timeout, request_timeout);
      errno = 0;
      try {
        ok = factory ? admin_.ConnectVia(host, password, port, factory)
                     : admin_.Connect(host, password, port);
      } catch (const QVException& e) {
        code = e.Code();
      }
      err = errno;
      state = admin_.GetState();
    }
    watch.raise_pending();
    if (ok) return;
    // Silence or a closed connection, during the handshake or the
    // description, is a connection failure whatever errno came with it;
    // only a completed exchange that rejected the password is wrong
    // credentials.
    std::string what = "cannot connect to " + host + ":" + std::to_string(port) + via;
    if (int status = tunnel_exit->load()) {
      raise(Kind::connect_failed, ECONNREFUSED,
            what + ": " + (jump.empty() ? "the command" : "ssh") + " exited with status " +
                std::to_string(status),
            host, "");
    }
    if (factory && code == 0 && (err == EINVAL || err == ENOENT || err == ENOTSUP))
      raise(Kind::connect_failed, err, what + ": cannot start it", host, "");
    if (code == kNotRespondingCode || state == QMAPI::not_responding || err == ETIMEDOUT) {
      raise(Kind::not_responding, ETIMEDOUT, "firewall not responding", host, "");
    }
    if (code != 0 || state == QMAPI::connection_lost) {
      raise(Kind::connect_failed, connection_errno(err) ? err : ECONNRESET, what, host, "");
    }
    if (err == EACCES) raise(Kind::authentication, EACCES, "authentication failed (wrong password?)", host, "");
    if (err == EFAULT) raise(Kind::connect_failed, EHOSTUNREACH, what + ": host name not found", host, "");
    if (err == 0 || connection_errno(err) || err == ECANCELED) {
      raise(Kind::connect_failed, err ? err : ECONNRESET, what, host, "");
    }
    raise(Kind::remote, err, "cannot read the firewall's description", host, "");
  }

  // Runs `call` (returning bool) with the GIL released and classifies a failure.
  // A Ctrl-C meanwhile raises KeyboardInterrupt after it; `defer` leaves a
  // transfer a second to stop at its progress check before it is cancelled.
  // `cancel` ends a deferred call that does not stop (the admin's Cancel
  // by default).
  template <class F>
  Outcome run(F&& call, bool defer = false, std::function<void()> cancel = {}) {
    Outcome o;
    interrupt::Watch watch(admin_, defer);
    {
      py::gil_scoped_release nogil;
      if (!cancel) cancel = [this] { admin_.Cancel(); };
      interrupt::Escalation escalation(std::move(cancel), defer && watch.active());
      errno = 0;
      try {
        o.ok = call();
      } catch (const QVException& e) {
        o.ok = false;
        o.threw = true;
        o.code = e.Code();
      }
      o.err = errno;
      if (!o.ok) o.state = admin_.GetState();
    }
    watch.raise_pending();
    return o;
  }

  [[noreturn]] void fail(const Outcome& o, const std::string& what, const std::string& path) {
    if (o.code == kNotRespondingCode || o.state == QMAPI::not_responding) {
      raise(Kind::not_responding, ETIMEDOUT, what + ": firewall not responding", host_, path);
    }
    if (o.threw || o.state == QMAPI::connection_lost || o.state == QMAPI::disconnected) {
      raise(Kind::lost, connection_errno(o.err) || o.err == ECANCELED ? o.err : ECONNRESET,
            what + ": connection lost", host_, path);
    }
    raise(Kind::remote, o.err ? o.err : EIO, what, host_, path);
  }

  template <class F>
  void check(const std::string& what, const std::string& path, F&& call) {
    Outcome o = run(call);
    if (!o.ok) fail(o, what, path);
  }

  void disconnect() {
    py::gil_scoped_release nogil;
    admin_.Disconnect();
  }
  void cancel() { admin_.Cancel(); }
  int state() { return admin_.GetState(); }
  bool is_local() const { return admin_.IsLocal(); }
  const std::string& host() const { return host_; }

  py::dict info() {
    FirewallSystemInfo i;
    Outcome o = run([&] { return admin_.GetFirewallInfo(i); });
    if (!o.ok) fail(o, "cannot read the firewall's description", "");
    long offset = 0;
    admin_.RemoteTimeToLocalTime(offset);
    py::dict d;
    d["system_type"] = i.m_SystemType;
    d["model_class"] = i.m_ModelClass;
    d["service_restart"] = i.m_bServiceRestart;
    d["halt_allowed"] = i.m_bHaltAllowed;
    d["reboot_allowed"] = i.m_bRebootAllowed;
    d["version"] = py::make_tuple(i.m_MajorVersion, i.m_MinorVersion, i.m_PatchVersion);
    d["etc_dir"] = i.m_EtcDir;
    d["install_dir"] = i.m_InstallDir;
    d["config_dir"] = i.m_ConfigDir;
    d["path3"] = i.m_Path3;
    d["path4"] = i.m_Path4;
    d["address"] = i.m_Address;
    d["host_name"] = i.m_HostName;
    d["clock_offset"] = offset;
    d["is_local"] = admin_.IsLocal();
    return d;
  }

  int shell(const std::string& command) {
    int result = -1;
    check("cannot run the command", "", [&] { return admin_.Shell(command, &result); });
    return result;
  }

  std::tuple<int, py::bytes> shell_output(const std::string& command) {
    int result = -1;
    std::string output;
    check("cannot run the command", "", [&] { return admin_.ShellOutput(command, &result, output); });
    return {result, py::bytes(output)};
  }

  void remove(const std::string& p) { check("cannot remove", p, [&] { return admin_.FDelete(p); }); }
  void copy(const std::string& a, const std::string& b) { check("cannot copy", a, [&] { return admin_.FCopy(a, b); }); }
  void move(const std::string& a, const std::string& b) { check("cannot move", a, [&] { return admin_.FMove(a, b); }); }
  void rename(const std::string& a, const std::string& b) { check("cannot rename", a, [&] { return admin_.FRename(a, b); }); }
  void touch(const std::string& p) { check("cannot touch", p, [&] { return admin_.FTouch(p); }); }
  void mkdir(const std::string& p) { check("cannot create the directory", p, [&] { return admin_.FCreateDir(p); }); }
  void rmdir(const std::string& p, bool recursive) {
    check("cannot remove the directory", p, [&] { return admin_.FDeleteDir(p, recursive); });
  }

  bool exists(const std::string& p) {
    Outcome o = run([&] { return admin_.FExists(p); });
    // A missing path is an answer; a broken connection is not.
    if (!o.ok && (o.threw || o.state != QMAPI::connected)) fail(o, "cannot look for", p);
    return o.ok;
  }

  std::tuple<unsigned, long long, long long, long long, long long> stat(const std::string& p) {
    struct stat st {};
    check("cannot stat", p, [&] { return admin_.FStat(p, st); });
    return {static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_atime),
            static_cast<long long>(st.st_ctime)};
  }

  std::vector<std::string> listdir(const std::string& pattern) {
    std::vector<std::string> names;
    Outcome o = run([&] { return admin_.FEnum(pattern, names); });
    // An empty match is an empty list, not an error.
    if (!o.ok && (o.threw || o.state != QMAPI::connected || (o.err != 0 && o.err != ENOENT))) {
      fail(o, "cannot list", pattern);
    }
    return names;
  }

  bool is_process_alive(long pid) const { return admin_.IsProcessAlive(pid); }

  // The progress callback runs on this thread with the GIL taken back: it
  // checks for a pending signal (Ctrl-C) and calls the user's callback; an
  // exception from either cancels the copy and is raised once it has ended.
  static QMAPI::Progress progress_step(Pending& pending, const py::object& progress) {
    return [&pending, &progress](unsigned long long done, unsigned long long total) -> bool {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        pending.take();
        return false;
      }
      if (!progress.is_none()) {
        try {
          progress(done, total);
        } catch (py::error_already_set& e) {
          e.restore();
          pending.take();
          return false;
        }
      }
      return true;
    };
  }

  void transfer(bool pull, const std::string& from, const std::string& to, bool text, bool atomic,
                py::object progress) {
    std::string leftover;
    Pending pending;
    QMAPI::Progress step = progress_step(pending, progress);
    // A plain copy has no progress check: a Ctrl-C cancels it at once.
    Outcome o = run(
        [&] {
          if (pull) return atomic ? admin_.FPullAtomic(from, to, text, step) : admin_.FPull(from, to, text);
          if (atomic) return admin_.FPushAtomic(from, to, text, step, &leftover);
          return admin_.FPush(from, to, text);
        },
        atomic);
    if (pending.set()) pending.restore();
    if (o.ok) {
      if (!atomic && !progress.is_none()) {
        struct stat st {};
        if (::stat(pull ? to.c_str() : from.c_str(), &st) == 0) progress(st.st_size, st.st_size);
      }
      return;
    }
    fail_transfer(o, pull, from, to, leftover);
  }

  // A segmented transfer over several connections: the connections used,
  // the bytes per request and the bytes a resume did not move again.
  std::tuple<int, int, unsigned long long> segmented(bool pull, const std::string& from,
                                                     const std::string& to, int segments,
                                                     int block_size, bool resume,
                                                     py::object progress) {
    FirewallTransfer transfer(admin_);
    QMAPI::TransferOptions options;
    options.segments = segments;
    options.block_size = block_size;
    options.resume = resume;
    Pending pending;
    options.progress = progress_step(pending, progress);
    std::string leftover;
    Outcome o = run(
        [&] {
          return pull ? transfer.Pull(from, to, options) : transfer.Push(from, to, options, &leftover);
        },
        true, [&transfer] { transfer.Cancel(); });
    if (pending.set()) pending.restore();
    if (!o.ok) fail_transfer(o, pull, from, to, leftover);
    return {transfer.Connections(), transfer.BlockSize(), transfer.Resumed()};
  }

  [[noreturn]] void fail_transfer(const Outcome& o, bool pull, const std::string& from,
                                  const std::string& to, const std::string& leftover) {
    const std::string& remote = pull ? from : to;
    if (o.state == QMAPI::connected && !o.threw && o.err != EIO) {
      // The local side: pulling, a directory that is missing, not
      // writable, or a directory in the way; pushing, a local file that
      // cannot be read.
      bool local;
      int err = o.err;
      if (pull) {
        size_t slash = to.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
        struct stat st {};
        if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          local = true;
          err = EISDIR;
        } else if (::access(dir.c_str(), W_OK) != 0) {
          local = true;
          err = errno;
        } else {
          local = o.err == ENOSPC || o.err == EROFS || o.err == EDQUOT;
        }
      } else {
        local = ::access(from.c_str(), R_OK) != 0;
        if (local) err = errno;
      }
      if (local) {
        raise(Kind::local, err, pull ? "cannot write the local file" : "cannot read the local file",
              host_, pull ? to : from);
      }
    }
    try {
      fail(o, pull ? "cannot pull" : "cannot push", remote);
    } catch (py::error_already_set& e) {
      // The temporary file a broken connection kept the push from
      // removing: the caller removes it on a new connection.
      if (!leftover.empty()) e.value().attr("leftover") = leftover;
      throw;
    }
  }

  bool gateway_is_up(bool use_cache) {
    Outcome o = run([&] { return admin_.IsGatewayUp(use_cache); });
    if (!o.ok && (o.threw || o.state != QMAPI::connected)) fail(o, "cannot ask the gateway", "");
    return o.ok;
  }
  void gateway_start() { check("cannot start the gateway", "", [&] { return admin_.GatewayStart(); }); }
  void gateway_stop() { check("cannot stop the gateway", "", [&] { return admin_.GatewayStop(); }); }
  void gateway_reconfigure() {
    check("cannot reconfigure the gateway", "", [&] { return admin_.GatewayReconfigure(); });
  }
  void gateway_kill(unsigned long id) {
    check("cannot kill the connection", "", [&] { return admin_.GatewayKillConnection(id); });
  }
  std::vector<py::tuple> connections() {
    std::list<FirewallConnection*> list;
    Outcome o = run([&] { return admin_.EnumConnections(list); });
    std::vector<py::tuple> out;
    for (FirewallConnection* c : list) {
      out.push_back(py::make_tuple(c->m_Id, c->m_Service, c->m_Field2, c->m_Field3, c->m_StartTime,
                                   c->m_Duration));
      delete c;
    }
    // An empty list is "false" with errno untouched.
    if (!o.ok && (o.threw || o.state != QMAPI::connected || o.err != 0)) {
      fail(o, "cannot list the gateway's connections", "");
    }
    return out;
  }
  void restart_service() { check("cannot restart the service", "", [&] { return admin_.ServiceRestart(); }); }
  void halt() { check("cannot halt", "", [&] { return admin_.SystemShutdown(); }); }
  void reboot() { check("cannot reboot", "", [&] { return admin_.SystemReboot(); }); }

  void set_access(bool write) {
    check(write ? "cannot take the configuration lock" : "cannot release the configuration lock", "",
          [&] { return admin_.SetAccess(write ? QMAPI::readwrite : QMAPI::readonly); });
  }
  std::tuple<int, std::string, std::string> check_access(bool refresh) {
    std::string host, pid;
    int status = 0;
    Outcome o = run([&] {
      status = admin_.CheckAccess(host, pid, refresh);
      return true;
    });
    (void)o;
    return {status, host, pid};
  }

  void set_keepalive(int seconds) {
    check("cannot set the keepalive", "", [&] { return admin_.SetKeepalive(seconds); });
  }
  void log_event(const std::string& text) {
    check("cannot write to the diagnostic log", "", [&] { return admin_.LogEvent("%s", text.c_str()); });
  }

  FirewallAdmin& raw() { return admin_; }

 private:
  FirewallAdmin admin_;
  std::string host_;
};

class File {
 public:
  File(std::shared_ptr<Admin> admin, const std::string& path, const std::string& mode)
      : admin_(std::move(admin)), file_(admin_->raw()), path_(path) {
    admin_->check("cannot open", path, [&] { return file_.FOpen(path, mode); });
    open_ = true;
  }
  ~File() {
    if (open_) {
      py::gil_scoped_release nogil;
      try {
        file_.FClose();
      } catch (const QVException&) {
      }
    }
  }

  // Up to `count` bytes, fewer only at the end of the file: as many
  // requests as that takes, with the GIL released once.
  py::bytes read(long long count) {
    std::string buf;
    admin_->check("cannot read", path_, [&] {
      while (static_cast<long long>(buf.size()) < count) {
        const size_t piece = static_cast<size_t>(std::min<long long>(count - buf.size(), 1 << 16));
        const size_t at = buf.size();
        buf.resize(at + piece);
        int n = file_.FRead(buf.data() + at, static_cast<int>(piece));
        buf.resize(at + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0) return false;
        if (n == 0) break;
      }
      return true;
    });
    return py::bytes(buf);
  }
  int write(const std::string& data) {
    int n = 0;
    admin_->check("cannot write", path_, [&] {
      n = file_.FWrite(data.data(), static_cast<int>(data.size()));
      return n == static_cast<int>(data.size());
    });
    return n;
  }
  // A line with its end, or None at the end (backwards: at the beginning).
  py::object line(bool backwards) {
    std::string text;
    int n = 0;
    admin_->check("cannot read", path_, [&] {
      errno = 0;
      n = backwards ? file_.FBacks(text) : file_.FGets(text);
      return n >= 0 || errno == 0;
    });
    if (n < 0 || (n == 0 && text.empty())) return py::none();
    return py::bytes(text);
  }
  long seek(long offset, int whence) {
    long at = 0;
    admin_->check("cannot seek", path_, [&] {
      at = file_.FSeek(offset, whence);
      return at >= 0;
    });
    return at;
  }
  long tell() {
    long at = 0;
    admin_->check("cannot tell", path_, [&] {
      at = file_.FTell();
      return at >= 0;
    });
    return at;
  }
  long size() {
    long n = 0;
    admin_->check("cannot stat", path_, [&] {
      n = file_.FSize();
      return n >= 0;
    });
    return n;
  }
  // The modification time the firewall gave when the file was opened.
  long mtime() { return file_.FModificationTime(); }
  bool eof() { return file_.FEof(); }
  bool bof() { return file_.FBof(); }
  void close() {
    if (!open_) return;
    open_ = false;
    admin_->check("cannot close", path_, [&] { return file_.FClose(); });
  }

 private:
  std::shared_ptr<Admin> admin_;
  FirewallFile file_;
  std::string path_;
  bool open_ = false;
};

py::tuple event_tuple(const FirewallEvent& e) {
  double when = static_cast<double>(e.m_Time.time) + e.m_Time.millitm / 1000.0;
  return py::make_tuple(when, e.m_System, e.m_Component, e.m_ProcessId, e.m_Number,
                        static_cast<int>(e.m_Type), e.m_Text, e.m_Offset);
}

class Log {
 public:
  Log(std::shared_ptr<Admin> admin, const std::string& path) : admin_(std::move(admin)), log_(admin_->raw()) {
    admin_->check("cannot open the log", path, [&] { return log_.Open(path); });
  }
  ~Log() {
    py::gil_scoped_release nogil;
    log_.SetEventHandler(nullptr, nullptr);
    try {
      log_.Close();
    } catch (const QVException&) {
    }
  }

  void filter(const std::vector<int>& types, py::object since, py::object until,
              const std::vector<std::string>& patterns, const std::vector<std::string>& systems,
              const std::vector<std::string>& components, const std::vector<unsigned long>& pids,
              const std::vector<unsigned short>& numbers) {
    FirewallEventFilter f;
    for (int t : types) f.AddEventType(static_cast<QMAPI::FIREWALL_EVENT_TYPE>(t));
    for (const auto& p : patterns) f.AddTextPattern(p);
    for (const auto& v : systems) f.AddSystem(v);
    for (const auto& v : components) f.AddComponent(v);
    for (unsigned long v : pids) f.AddProcessId(v);
    for (unsigned short v : numbers) f.AddEventNumber(v);
    auto when = [](py::object v) {
      double s = v.cast<double>();
      struct timeb t {};
      t.time = static_cast<time_t>(s);
      t.millitm = static_cast<unsigned short>((s - static_cast<double>(t.time)) * 1000);
      return t;
    };
    if (!since.is_none()) f.SetStartTime(when(since));
    if (!until.is_none()) f.SetEndTime(when(until));
    std::list<FirewallEventFilter*>::iterator handle;
    admin_->check("cannot apply the filter", "", [&] { return log_.AddFilter(f, handle); });
  }
  void rewind(bool to_end) {
    if (to_end) {
      // Reading backwards from a fresh open starts at the end.
      return;
    }
    py::gil_scoped_release nogil;
    log_.SetPosition(0);
  }
  // Before line `line` of the file (0 the first, -1 the end): the line
  // reached, -2 for the end.
  int set_line(int line) {
    int at = 0;
    admin_->check("cannot position the log", "", [&] {
      errno = 0;
      at = log_.SetPosition(line);
      return at != 0 || errno == 0;
    });
    return at;
  }
  // At the record line that begins at or after byte `offset`: the offset reached.
  long set_offset(long offset) {
    long at = 0;
    admin_->check("cannot position the log", "", [&] {
      errno = 0;
      at = log_.SetFilePosition(offset);
      return at > 0 || (at == 0 && errno == 0);
    });
    return at;
  }
  std::tuple<int, int, int, int> date() const {
    int year = 0, month = 0, day = 0, zone = 0;
    log_.GetLogDate(year, month, day, zone);
    return {year, month, day, zone};
  }
  long created() {
    long t = -1;
    admin_->check("cannot read the log's date", "", [&] {
      t = log_.GetLogCreationTime();
      return t != -1;
    });
    return t;
  }

  py::object next(bool backwards) {
    FirewallEvent e;
    Outcome o = admin_->run([&] { return backwards ? log_.GetPrevious(e) : log_.GetNext(e); });
    if (!o.ok) {
      if (o.threw || o.state != QMAPI::connected) admin_->fail(o, "cannot read the log", "");
      return py::none();
    }
    return event_tuple(e);
  }

  // Following: the monitor thread queues the records; wait() hands them out.
  void follow() {
    admin_->check("cannot follow the log", "", [&] { return log_.SetEventHandler(&Log::deliver, this); });
  }
  void unfollow() {
    py::gil_scoped_release nogil;
    log_.SetEventHandler(nullptr, nullptr);
  }
  // The records that arrived, waiting at most `seconds` for the first one.
  std::vector<py::tuple> wait(double seconds) {
    std::vector<FirewallEvent> got;
    int state;
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !queue_.empty(); });
      got.assign(queue_.begin(), queue_.end());
      queue_.clear();
      lock.unlock();
      state = admin_->raw().GetState();
    }
    if (got.empty() && (state == QMAPI::connection_lost || state == QMAPI::not_responding)) {
      Outcome o;
      o.ok = false;
      o.state = state;
      admin_->fail(o, "cannot follow the log", "");
    }
    std::vector<py::tuple> out;
    for (const auto& e : got) out.push_back(event_tuple(e));
    return out;
  }

 private:
  static bool deliver(FirewallEvent* event, void* context) {
    auto* self = static_cast<Log*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->queue_.push_back(*event);
    }
    delete event;
    self->ready_.notify_one();
    return true;
  }

  std::shared_ptr<Admin> admin_;
  FirewallLog log_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FirewallEvent> queue_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of qmapi; use the qmapi package instead.";
  m.attr("__version__") = QMAPI_VERSION;
  {
    py::module_ signal = py::module_::import("signal");
    // Kept for the life of the process: the module is never unloaded.
    interrupt::g_getsignal = new py::object(signal.attr("getsignal"));
    interrupt::g_default = new py::object(signal.attr("default_int_handler"));
    interrupt::g_main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }
  py::class_<Admin, std::shared_ptr<Admin>>(m, "Admin")
      .def(py::init<>())
      .def("connect", &Admin::connect, py::arg("host"), py::arg("password"), py::arg("port"),
           py::arg("connect_timeout"), py::arg("request_timeout"),
           py::arg("jump") = std::vector<std::string>{}, py::arg("proxy_command") = std::string(),
           py::arg("ssh") = std::string())
      .def("protection", &Admin::protection)
      .def("tunnelled", &Admin::tunnelled)
      .def("disconnect", &Admin::disconnect)
      .def("cancel", &Admin::cancel)
      .def("state", &Admin::state)
      .def("is_local", &Admin::is_local)
      .def("host", &Admin::host)
      .def("info", &Admin::info)
      .def("shell", &Admin::shell)
      .def("shell_output", &Admin::shell_output)
      .def("remove", &Admin::remove)
      .def("copy", &Admin::copy)
      .def("move", &Admin::move)
      .def("rename", &Admin::rename)
      .def("touch", &Admin::touch)
      .def("mkdir", &Admin::mkdir)
      .def("rmdir", &Admin::rmdir)
      .def("exists", &Admin::exists)
      .def("stat", &Admin::stat)
      .def("listdir", &Admin::listdir)
      .def("is_process_alive", &Admin::is_process_alive)
      .def("transfer", &Admin::transfer)
      .def("segmented", &Admin::segmented)
      .def("gateway_is_up", &Admin::gateway_is_up)
      .def("gateway_start", &Admin::gateway_start)
      .def("gateway_stop", &Admin::gateway_stop)
      .def("gateway_reconfigure", &Admin::gateway_reconfigure)
      .def("gateway_kill", &Admin::gateway_kill)
      .def("connections", &Admin::connections)
      .def("restart_service", &Admin::restart_service)
      .def("halt", &Admin::halt)
      .def("reboot", &Admin::reboot)
      .def("set_access", &Admin::set_access)
      .def("check_access", &Admin::check_access)
      .def("set_keepalive", &Admin::set_keepalive)
      .def("log_event", &Admin::log_event);
  py::class_<File>(m, "File")
      .def(py::init<std::shared_ptr<Admin>, const std::string&, const std::string&>())
      .def("read", &File::read)
      .def("write", &File::write)
      .def("line", &File::line)
      .def("seek", &File::seek)
      .def("tell", &File::tell)
      .def("size", &File::size)
      .def("mtime", &File::mtime)
      .def("eof", &File::eof)
      .def("bof", &File::bof)
      .def("close", &File::close);
  py::class_<Log>(m, "Log")
      .def(py::init<std::shared_ptr<Admin>, const std::string&>())
      .def("filter", &Log::filter)
      .def("rewind", &Log::rewind)
      .def("set_line", &Log::set_line)
      .def("set_offset", &Log::set_offset)
      .def("date", &Log::date)
      .def("created", &Log::created)
      .def("next", &Log::next)
      .def("follow", &Log::follow)
      .def("unfollow", &Log::unfollow)
      .def("wait", &Log::wait);
}
