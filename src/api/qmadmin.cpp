// The administration object's fields, connection cycle, state machine,
// monitor thread, locks, open-file registry and small services.
#include "qmapi/qmadmin.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "api/admin_internal.h"
#include "api/shell_quote.h"
#include "protocol/remote.h"
#include "qmapi/qmfile.h"
#include "security/ct.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/platform/process.h"
#include "support/threads.h"

using admin_internal::ErrnoKeeper;
using admin_internal::shared_load;
using admin_internal::shared_store;

namespace admin_internal {

namespace {

void run_close_hook(void* context) {
  auto* hook = static_cast<std::function<void()>*>(context);
  try {
    (*hook)();
  } catch (...) {
  }
  delete hook;
}

}  // namespace

int open_connection(const std::shared_ptr<const QMAPI::StreamFactory>& factory,
                    const std::string& host, unsigned short port, const std::string& password,
                    const rem_options* options, rem_fault* why) {
  if (!factory) return rem_connect_with(host.c_str(), port, password.c_str(), options, why);
  if (why) *why = rem_fault::none;
  QMAPI::Stream stream;
  bool opened = false;
  errno = 0;
  try {
    opened = (*factory)(port, stream);
  } catch (...) {
    errno = EIO;
  }
  if (!opened) {
    if (errno == 0) errno = EIO;
    msglog("343 writemarl Warning: stream to port %u of %.128s not opened: %m", port, host.c_str());
    if (why && errno == ETIMEDOUT) *why = rem_fault::timed_out;
    if (why && errno == ECANCELED) *why = rem_fault::cancelled;
    return -1;
  }
  rem_stream raw{stream.readFd, stream.writeFd, nullptr, nullptr};
  if (stream.onClose) {
    raw.context = new (std::nothrow) std::function<void()>(std::move(stream.onClose));
    if (raw.context) raw.release = run_close_hook;
  }
  return rem_connect_stream(&raw, password.c_str(), options, why);
}

void report_assertion(unsigned long line, const char* condition) {
  ErrnoKeeper keep;
  _QVLogError("qmadmin", line, 3, 0, "Assertion failed: %s\n", condition);
}

void unlock_or_report(QVMutex& mutex, unsigned long line) {
  if (!mutex.Unlock()) report_assertion(line, "FALSE");
}

}  // namespace admin_internal

// ---------------------------------------------------------------------------
// FirewallSystemInfo

FirewallSystemInfo::FirewallSystemInfo()
    : m_SystemType(QMAPI::system_not_read),
      m_ModelClass(5),
      m_bServiceRestart(false),
      m_bHaltAllowed(false),
      m_bRebootAllowed(false),
      m_MajorVersion(0),
      m_MinorVersion(0),
      m_PatchVersion(0) {}

FirewallSystemInfo::FirewallSystemInfo(const FirewallSystemInfo& other) = default;
FirewallSystemInfo& FirewallSystemInfo::operator=(const FirewallSystemInfo& other) = default;
FirewallSystemInfo::~FirewallSystemInfo() = default;

// ---------------------------------------------------------------------------
// FirewallAdmin

struct FirewallAdmin::MonitorWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;  // the monitor loop has returned
};

namespace {

constexpr unsigned short kDefaultPort = 418;
constexpr int kMinKeepalive = 1;
constexpr int kMaxKeepalive = 361;
constexpr unsigned long kNoHandle = static_cast<unsigned long>(-1);
// Disconnect's budget: every wait on the connections ends within this, and
// a monitor probe still running after kMonitorGraceMs is waiting on a
// silent firewall and is woken by shutting the socket down.
constexpr int kDisconnectBudgetMs = 700;
constexpr int kMonitorGraceMs = 300;


}  // namespace

FirewallAdmin::FirewallAdmin()
    : m_bLocal(false),
      m_bMonitoring(false),
      m_bConnected(false),
      m_bGatewayUp(false),
      m_FileSystemHandle(static_cast<unsigned long>(-1)),
      m_ControlHandle(static_cast<unsigned long>(-1)),
      m_Keepalive(5),
      m_PollInterval(15),
      m_TimeOffset(0),
      m_Port(0),
      m_ControlPort(0),
      m_MonitorThread(0),
      m_ConnectTime(0),
      m_AccessCheckDue(0),
      m_GatewayCheckDue(0),
      m_StateCheckDue(0),
      m_LockFileTime(0),
      m_AccessStatus(QMAPI::unlocked),
      m_State(QMAPI::disconnected),
      m_ConnectTimeout(0),
      m_RequestTimeout(0),
      m_Cancelled(0),
      m_Wake(std::make_unique<MonitorWake>()) {
  static std::once_flag once;
  std::call_once(once, thr_initialize);
}

FirewallAdmin::~FirewallAdmin() {
  Disconnect();
  WipePassword();
}

void FirewallAdmin::WipePassword() {
  secure_wipe(m_Password.data(), m_Password.size());
  m_Password.clear();
}

void FirewallAdmin::SetTimeouts(int connectSeconds, int requestSeconds) {
  m_ConnectTimeout = connectSeconds;
  m_RequestTimeout = requestSeconds;
}

void FirewallAdmin::Cancel() {
  // Only atomic accesses and shutdown(): this runs in signal handlers.  The
  // flag goes first, so that a wait woken by the shutdown sees it.
  __atomic_store_n(&m_Cancelled, 1, __ATOMIC_SEQ_CST);
  int state = shared_load(m_State);
  if (state != QMAPI::disconnected && state != QMAPI::disconnecting)
    shared_store(m_State, QMAPI::connection_lost);
  unsigned long fs = __atomic_load_n(&m_FileSystemHandle, __ATOMIC_ACQUIRE);
  unsigned long ctl = __atomic_load_n(&m_ControlHandle, __ATOMIC_ACQUIRE);
  if (fs != kNoHandle) rem_interrupt(static_cast<int>(fs));
  if (ctl != kNoHandle) rem_interrupt(static_cast<int>(ctl));
}

unsigned FirewallAdmin::MonitorThreadMain(void* arg) {
  auto* admin = static_cast<FirewallAdmin*>(arg);
  admin->Monitor();
  {
    std::lock_guard<std::mutex> lock(admin->m_Wake->mutex);
    admin->m_Wake->finished = true;
  }
  admin->m_Wake->cv.notify_all();
  thr_exit(0);
  return 0;
}

bool FirewallAdmin::Connect(const std::string& host, const std::string& password,
                            unsigned short port) {
  return ConnectWith(host, password, port, nullptr);
}

bool FirewallAdmin::ConnectVia(const std::string& hostLabel, const std::string& password,
                               unsigned short port, QMAPI::StreamFactory factory) {
  if (!factory) {
    if (shared_load(m_bConnected)) return true;
    errno = EINVAL;
    return false;
  }
  return ConnectWith(hostLabel, password, port,
                     std::make_shared<const QMAPI::StreamFactory>(std::move(factory)));
}

bool FirewallAdmin::IsConnectedVia() const { return shared_load(m_bConnected) && m_Factory; }

QMAPI::FIREWALL_PROTECTION FirewallAdmin::GetProtection() const {
  const unsigned long fs = shared_load(m_FileSystemHandle);
  if (!shared_load(m_bConnected) || fs == kNoHandle) return QMAPI::protection_none;
  switch (rem_protection_of(static_cast<int>(fs))) {
    case rem_protection::password: return QMAPI::protection_password;
    case rem_protection::des: return QMAPI::protection_negotiated_des;
    case rem_protection::rc2_40: return QMAPI::protection_negotiated_rc2_40;
    case rem_protection::none: break;
  }
  return QMAPI::protection_none;
}

bool FirewallAdmin::ConnectWith(const std::string& host, const std::string& password,
                                unsigned short port,
                                std::shared_ptr<const QMAPI::StreamFactory> factory) {
  if (shared_load(m_bConnected)) return true;
  shared_store(m_State, QMAPI::connecting);

  unsigned short port_mgmt = port;
  unsigned short port_ctl = static_cast<unsigned short>(port - 2);
  if (port == 0 || port == kDefaultPort) {
    port_mgmt = kDefaultPort;
    port_ctl = kDefaultPort - 2;
  }

  rem_options options{m_ConnectTimeout, m_RequestTimeout, &m_Cancelled};
  rem_fault why = rem_fault::none;
  int fd = admin_internal::open_connection(factory, host, port_mgmt, password, &options, &why);
  if (fd < 0) {
    MapFailure(static_cast<int>(why), true);
    return false;
  }
  m_Factory = std::move(factory);
  shared_store(m_FileSystemHandle, static_cast<unsigned long>(fd));
  m_ConnectTime = static_cast<long>(plat_now());
  shared_store(m_bConnected, true);
  shared_store(m_State, QMAPI::reading_description);

  // A broken connection while the description is read raises; every way
  // out before the connection is complete ends the half-made connection, so
  // that the next Connect really connects.
  admin_internal::OnExit unfinished([this] {
    ErrnoKeeper keep;
    Disconnect();
  });
  if (!ReadFirewallInfo(m_Info)) return false;

  {
    std::lock_guard<std::mutex> lock(m_Wake->mutex);
    m_Wake->finished = false;
  }
  m_MonitorThread = thr_create(MonitorThreadMain, this, 1);
  if (m_MonitorThread == 0) {
    errno = ENOMEM;
    return false;
  }

  unfinished.Dismiss();
  m_Port = port_mgmt;
  m_ControlPort = port_ctl;
  m_Host = host;
  WipePassword();  // so that a reallocation frees no readable copy
  m_Password = password;
  m_AccessCheckDue = 0;
  m_GatewayCheckDue = 0;
  m_StateCheckDue = 0;
  m_LockFileTime = 0;
  shared_store(m_State, QMAPI::connected);
  return true;
}

bool FirewallAdmin::Disconnect() {
  if (!shared_load(m_bConnected)) {
    shared_store(m_Cancelled, 0);
    return true;
  }
  shared_store(m_State, QMAPI::disconnecting);

  // Whatever the firewall does, no wait on its connections outlasts the
  // budget from here on, those of other threads' requests included.
  const unsigned long fs = shared_load(m_FileSystemHandle);
  const unsigned long ctl = shared_load(m_ControlHandle);
  if (fs != kNoHandle) rem_limit_wait(static_cast<int>(fs), kDisconnectBudgetMs);
  if (ctl != kNoHandle) rem_limit_wait(static_cast<int>(ctl), kDisconnectBudgetMs);

  m_ConnectTime = 0;
  m_bGatewayUp = false;
  m_bLocal = false;
  {
    // Cleared under the wake mutex so that the monitor cannot miss the
    // notification between testing the flag and starting to sleep.
    std::lock_guard<std::mutex> lock(m_Wake->mutex);
    shared_store(m_bConnected, false);
  }
  m_Wake->cv.notify_all();

  if (m_MonitorThread != 0) {
    // A sleeping monitor wakes at once.  One still busy after the grace
    // time is in a probe that a silent firewall does not answer, holding
    // the file-system mutex: shutting the socket down ends the probe.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMonitorGraceMs);
    bool shut = false;
    while (thr_alive(m_MonitorThread)) {
      std::unique_lock<std::mutex> lock(m_Wake->mutex);
      if (m_Wake->finished) {
        lock.unlock();
        plat_sleep_ms(1);
        continue;
      }
      if (!shut && std::chrono::steady_clock::now() >= grace) {
        lock.unlock();
        if (fs != kNoHandle) rem_shutdown(static_cast<int>(fs));
        shut = true;
        continue;
      }
      m_Wake->cv.wait_for(lock, std::chrono::milliseconds(shut ? 1000 : 20));
    }
    m_MonitorThread = 0;
  }

  CloseAllFirewallFiles();

  // The handles are cleared before the connections are released, so that a
  // Cancel from a signal handler never shuts down a reused descriptor.
  shared_store(m_FileSystemHandle, kNoHandle);
  shared_store(m_ControlHandle, kNoHandle);
  if (fs != kNoHandle) rem_disc(static_cast<int>(fs));
  if (ctl != kNoHandle) rem_disc(static_cast<int>(ctl));
  shared_store(m_Cancelled, 0);
  // The password serves only the gateway-control connections of this
  // connection; the next Connect brings it again.
  WipePassword();
  m_Factory.reset();
  shared_store(m_State, QMAPI::disconnected);
  return true;
}

void FirewallAdmin::SetPassword(const std::string& password) {
  WipePassword();
  m_Password = password;
}

bool FirewallAdmin::IsConnected() const { return shared_load(m_bConnected); }

bool FirewallAdmin::IsLocal() const { return m_bLocal; }

int FirewallAdmin::GetState() {
  int state = shared_load(m_State);
  if (state != QMAPI::connected) return state;
  long now = static_cast<long>(plat_now());
  if (now < m_StateCheckDue) return state;
  int rc = 0;
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] {
        m_StateCheckDue = now + m_PollInterval;
        rc = rem_ping(static_cast<int>(m_FileSystemHandle));
      }))
    return -1;
  if (rc < 0) UpdateStateFromError(false);
  return shared_load(m_State);
}

bool FirewallAdmin::SetKeepalive(int seconds) {
  if (seconds < kMinKeepalive || seconds > kMaxKeepalive) {
    errno = EINVAL;
    return false;
  }
  shared_store(m_Keepalive, seconds);
  return true;
}

bool FirewallAdmin::Monitor() {
  if (shared_load(m_bConnected) && shared_load(m_bMonitoring)) return false;
  shared_store(m_bMonitoring, true);
  if (!shared_load(m_bConnected)) {
    shared_store(m_bMonitoring, false);
    return true;
  }

  int counter = 0;
  do {
    // ">=" rather than "==": a keep-alive lowered below the counter probes
    // at the next pass instead of waiting for the counter to wrap.
    if (counter >= shared_load(m_Keepalive)) {
      int rc = 0;
      if (ADMIN_WITH_LOCK(m_FileSystemMutex,
                          [&] { rc = rem_ping(static_cast<int>(m_FileSystemHandle)); }) &&
          rc < 0)
        UpdateStateFromError(false);
      counter = 0;
    }
    ++counter;
    std::unique_lock<std::mutex> lock(m_Wake->mutex);
    if (shared_load(m_bConnected)) m_Wake->cv.wait_for(lock, std::chrono::milliseconds(1000));
  } while (shared_load(m_bConnected));

  shared_store(m_bMonitoring, false);
  return true;
}

bool FirewallAdmin::AcquireFileOpenAccess() const { return m_FileOpenMutex.Lock(); }
bool FirewallAdmin::ReleaseFileOpenAccess() const { return m_FileOpenMutex.Unlock(); }
bool FirewallAdmin::AcquireFileSystemAccess() const { return m_FileSystemMutex.Lock(); }
bool FirewallAdmin::ReleaseFileSystemAccess() const { return m_FileSystemMutex.Unlock(); }
bool FirewallAdmin::AcquireControlAccess() const { return m_ControlMutex.Lock(); }
bool FirewallAdmin::ReleaseControlAccess() const { return m_ControlMutex.Unlock(); }
unsigned long FirewallAdmin::GetFileSystemHandle() const { return m_FileSystemHandle; }
unsigned long FirewallAdmin::GetControlHandle() const { return m_ControlHandle; }

void FirewallAdmin::RemoteTimeToLocalTime(long& t) const { t += m_TimeOffset; }

bool FirewallAdmin::IsProcessAlive(long pid) const { return plat_process_alive(pid); }

bool FirewallAdmin::LogEvent(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';

  // The text is one quoted argument of the logger, so its words cannot
  // become options or further commands.
  bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  std::string command;
  if (!nt) {
    if (!shell_quote::append_word(command, m_Info.m_InstallDir + "/bin/rlogger", false)) return false;
  } else {
    command = "rlogger";
  }
  command += " -t qmc ";
  if (!shell_quote::append_word(command, text, nt)) return false;
  return Shell(command, nullptr);
}

void FirewallAdmin::AddOpenFile(FirewallFile& file) { m_OpenFiles.push_back(&file); }

void FirewallAdmin::RemoveOpenFile(FirewallFile& file) { m_OpenFiles.remove(&file); }

void FirewallAdmin::UpdateStateFromError(bool raise) {
  rem_fault fault = rem_fault::none;
  const unsigned long fs = shared_load(m_FileSystemHandle);
  if (fs != kNoHandle) {
    int err = errno;
    fault = rem_fault_of(static_cast<int>(fs));
    errno = err;
  }
  MapFailure(static_cast<int>(fault), raise);
}

void FirewallAdmin::MapFailure(int how, bool raise) {
  int err = errno;
  QMAPI::FIREWALL_STATE state;
  unsigned long code, subcode;
  // The connection's own account comes first: a connection broken by an
  // invalid reply, closed by the firewall or cancelled is lost, and one
  // whose reply did not come is not responding, whatever errno the failing
  // step left.  A refused password is left to errno.
  rem_fault fault = static_cast<rem_fault>(how);
  if (shared_load(m_Cancelled)) {
    err = ECANCELED;
    fault = rem_fault::cancelled;
  }
  switch (fault) {
    case rem_fault::invalid_reply:
    case rem_fault::closed:
    case rem_fault::transport:
    case rem_fault::cancelled:
      err = err == 0 ? EPIPE : err;
      state = QMAPI::connection_lost;
      code = 18000;
      subcode = 1000;
      shared_store(m_State, state);
      errno = err;
      if (raise) ThrowQVException(0, "qmadmin", __LINE__, 1, code, subcode);
      return;
    case rem_fault::timed_out:
      state = QMAPI::not_responding;
      code = 18001;
      subcode = 1001;
      shared_store(m_State, state);
      errno = err == 0 ? ETIMEDOUT : err;
      if (raise) ThrowQVException(0, "qmadmin", __LINE__, 1, code, subcode);
      return;
    case rem_fault::none:
    case rem_fault::shut_down:
    case rem_fault::rejected:
      break;
  }
  switch (err) {
    case ECANCELED:
    case EPIPE:
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ESHUTDOWN:
    case ECONNREFUSED:
      state = QMAPI::connection_lost;
      code = 18000;
      subcode = 1000;
      break;
    case EIO:
    case ENODEV:
    case ETIMEDOUT:
      state = QMAPI::not_responding;
      code = 18001;
      subcode = 1001;
      break;
    default:
      return;
  }
  shared_store(m_State, state);
  errno = err;
  if (raise) ThrowQVException(0, "qmadmin", __LINE__, 1, code, subcode);
}

void FirewallAdmin::CloseAllFirewallFiles() {
  // Each close removes its own entry.  Closing runs the error mapping
  // without raising: Disconnect must finish (and stop its monitor thread)
  // even on a connection that has just broken.
  while (!m_OpenFiles.empty()) {
    FirewallFile* file = m_OpenFiles.front();
    file->CloseInternal(false);
    m_OpenFiles.remove(file);
  }
}
