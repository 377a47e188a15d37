// The configuration access lock: an advisory lock file in the firewall's
// state-file directory that names its holder as
//   host-name " " process-id " " connect-time "\n"
// The firewall does not enforce it; the programs using this library honour
// it.  Taking it is not atomic: of two writers, the later write wins.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "api/admin_internal.h"
#include "api/lock_line.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "support/platform/clock.h"
#include "support/platform/process.h"
#include "support/threads.h"

namespace {

// This machine's host name as the lock file records it (up to 256
// characters).  false when it is not available.
bool this_host(std::string& name) {
  char buffer[257];
  if (get_host_name(buffer, sizeof buffer) < 0) return false;
  name = buffer;
  return true;
}

}  // namespace

QMAPI::FIREWALL_CONTROL_STATUS FirewallAdmin::CheckAccess(std::string& host, std::string& pid,
                                                          bool refresh) {
  // The cached answer names a holder that may have ended since: a holder on
  // this machine is checked again (no request needed), so that a dead
  // process's lock reads as free from the cache as it does from the file.
  auto from_cache = [&]() {
    host = m_LockHost;
    pid = m_LockPid;
    std::string self;
    if (m_AccessStatus != QMAPI::unlocked && this_host(self) && m_LockHost == self &&
        !IsProcessAlive(lock_parse_pid(m_LockPid)))
      m_AccessStatus = QMAPI::unlocked;
    return m_AccessStatus;
  };

  long now = static_cast<long>(plat_now());
  if (!refresh && now < m_AccessCheckDue) return from_cache();
  m_AccessCheckDue = now + m_PollInterval;

  const std::string path = m_Info.m_ConfigDir + "/lockfile.pk";
  struct stat status {};
  bool stated = FStat(path, status);
  if (stated && static_cast<long>(status.st_mtime) == m_LockFileTime) return from_cache();

  std::string line;
  {
    FirewallFile file(*this);
    if (!file.FOpen(path, "r")) {
      m_AccessStatus = QMAPI::unlocked;
      return QMAPI::unlocked;
    }
    m_LockFileTime = stated ? static_cast<long>(status.st_mtime) : file.FModificationTime();
    // Times are whole seconds: a file changed in the second of this read
    // (or the one before, for the clocks' difference) may change again
    // within it and keep its time, so its time proves nothing next check.
    if (m_LockFileTime >= now - 1) m_LockFileTime = 0;
    int got = file.FGets(line);
    file.FClose();
    if (got <= 0) line.clear();
  }
  LockLine lock;
  if (!lock_parse_line(line, lock)) {  // no holder named
    m_AccessStatus = QMAPI::unlocked;
    return QMAPI::unlocked;
  }
  host = lock.host;
  pid = lock.pid;
  const long holder = lock.holder;
  m_LockHost = host;
  m_LockPid = pid;
  m_AccessStatus = QMAPI::lockedbyother;

  std::string self;
  if (!this_host(self)) return QMAPI::lockedbyother;
  // A holder on another machine is never taken for stale: its process
  // cannot be checked from here.
  if (lock.host == self) {
    if (!IsProcessAlive(holder)) {
      m_AccessStatus = QMAPI::unlocked;
    } else if (holder == plat_getpid()) {
      // Another FirewallAdmin of this program connected at another second.
      if (lock.connect.empty() || (lock.has_connect_time && lock.connect_time == m_ConnectTime))
        m_AccessStatus = QMAPI::lockedbyself;
    }
  }
  return m_AccessStatus;
}

bool FirewallAdmin::SetAccess(QMAPI::FIREWALL_CONTROL_MODE Mode) {
  const std::string path = m_Info.m_ConfigDir + "/lockfile.pk";
  m_AccessCheckDue = 0;
  // The file is about to change, possibly within the second of its cached
  // time: the next check must read it rather than trust that time.
  m_LockFileTime = 0;

  if (Mode == QMAPI::readonly) {
    std::string host, pid;
    // Only the holder gives the lock up; another holder's file stays.
    if (CheckAccess(host, pid, true) != QMAPI::lockedbyself) return true;
    return FDelete(path);
  }

  if (Mode != QMAPI::readwrite) admin_internal::report_assertion(__LINE__, "readwrite == Mode");
  std::string self;
  if (!this_host(self)) {
    errno = EFAULT;
    return false;
  }
  FirewallFile file(*this);
  if (!file.FOpen(path, "w")) return false;
  if (file.FPuts(self + " " + std::to_string(plat_getpid()) + " " + std::to_string(m_ConnectTime)))
    return file.FClose();
  int saved = errno;
  file.FClose();
  errno = saved;
  return false;
}
