// Reading the firewall's description at connection time, and handing it out.
#include <cerrno>
#include <cstring>
#include <string>

#include "api/admin_internal.h"
#include "api/scratch_name.h"
#include "api/shell_quote.h"
#include "api/sysinfo_text.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "support/platform/clock.h"
#include "support/threads.h"

using admin_internal::ErrnoKeeper;

bool FirewallAdmin::GetFirewallInfo(FirewallSystemInfo& info) const {
  if (!admin_internal::shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  info = m_Info;
  return true;
}

bool FirewallAdmin::ReadFirewallInfo(FirewallSystemInfo& info) {
  const int fd = static_cast<int>(m_FileSystemHandle);
  // The offset of an earlier connection must not colour the times read
  // below; it is measured again from the firewall's own clock.
  m_TimeOffset = 0;

  char desc[REM_SYSDESC_SIZE + 1];
  int n = -1;
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] { n = rem_sysdesc(fd, desc); })) return false;
  if (n < 0) return false;

  info_apply_description(info_reply_text(desc, n), info);

  // Only a Unix firewall keeps the control socket among its state files.
  if (FExists(info.m_ConfigDir + "/gwconsock")) {
    info.m_EtcDir = "/etc";
    info.m_SystemType = QMAPI::system_unix;
  } else {
    info.m_SystemType = QMAPI::system_windows_nt;
    info.m_bServiceRestart = true;
    const std::string scratch = scratch_name::in(info.m_ConfigDir, "sr", ".out");
    std::string command = "cmd /c echo %systemroot% > ";
    if (!shell_quote::append_word(command, scratch, true)) return false;
    if (!Shell(command, nullptr)) return false;
    std::string line;
    int count;
    {
      FirewallFile file(*this);
      if (!file.FOpen(scratch, "r")) return false;
      count = file.FGets(line);
      ErrnoKeeper keep;
      file.FClose();
      FDelete(scratch);
    }
    if (count < 0) return false;
    info.m_EtcDir = info_etc_dir_from_echo(line);
  }

  const bool nt = info.m_SystemType == QMAPI::system_windows_nt;
  // The version is written under a name of this connection's own, so that a
  // client connecting at the same moment can neither read it half-written
  // nor have it replaced under its feet; then it takes the usual name, which
  // other tools read.  A Unix shell does both in one command (the rename
  // shows the file whole or not at all), and the line is read from the usual
  // name: one round trip less.  Where that is not sure to work (a failed
  // version program, a file that a client of the older kind is rewriting in
  // place at that moment) the line is read from this connection's own file.
  const std::string version_out = info.m_ConfigDir + "/version.out";
  const std::string version_own = scratch_name::in(info.m_ConfigDir, "version", ".out");
  std::string line;
  for (int attempt = 0;; ++attempt) {
    const bool publish = !nt && attempt == 0;
    std::string command;
    if (nt) {
      command = "version.exe";
    } else if (!shell_quote::append_word(command, info.m_InstallDir + "/bin/version", false)) {
      return false;
    }
    command += " > ";
    if (!shell_quote::append_word(command, version_own, nt)) return false;
    if (publish) {
      command += " && mv -f ";
      if (!shell_quote::append_word(command, version_own, false)) return false;
      command += ' ';
      if (!shell_quote::append_word(command, version_out, false)) return false;
    }
    int status = -1;
    if (!Shell(command, publish ? &status : nullptr)) {
      if (errno == EINVAL) errno = ENOENT;
      ErrnoKeeper keep;
      FDelete(version_own);
      return false;
    }
    const bool published = publish && status == 0;

    int count;
    {
      FirewallFile file(*this);
      if (!file.FOpen(published ? version_out : version_own, "r")) {
        if (published) continue;
        ErrnoKeeper keep;
        FDelete(version_own);
        return false;
      }
      // The file has just been written, so its time is the firewall's present.
      long modified = file.FModificationTime();
      m_TimeOffset = info_time_offset(static_cast<long>(plat_now()), modified);
      count = file.FGets(line);
      ErrnoKeeper keep;
      file.FClose();
      if (!published && !FMove(version_own, version_out)) FDelete(version_own);
    }
    if (count > 0) break;
    if (!published) {
      errno = ENOENT;
      return false;
    }
  }

  if (info_apply_version_line(line, info) < 0) return false;

  info.m_Address.clear();
  info.m_HostName.clear();

  char area[REM_HOSTNAME_SIZE + 1];
  // Taken although the object is not shared yet: every request on the
  // connection goes under its mutex.
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] { n = rem_hostname(fd, area); })) return false;
  if (n == 0) errno = ENODATA;  // an empty answer names no host
  if (n <= 0) return false;
  info.m_HostName = info_cut_at(info_reply_text(area, n), '.');

  m_bLocal = true;
  char local[1024];
  if (get_host_name(local, sizeof local) == 0) {
    if (info_cut_at(local, '.') != info.m_HostName) m_bLocal = false;
  }

  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] { n = rem_hostaddr(fd, area); })) return false;
  if (n == 0) errno = ENODATA;
  if (n <= 0) return false;
  info.m_Address = info_reply_text(area, n);
  return true;
}
