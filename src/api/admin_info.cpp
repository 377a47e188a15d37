// Reading the firewall's description at connection time, and handing it out.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/admin_internal.h"
#include "api/model_table.h"
#include "api/shell_quote.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "support/platform/clock.h"
#include "support/threads.h"

using admin_internal::ErrnoKeeper;

namespace {

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string cut_at(const std::string& text, char c) {
  size_t at = text.find(c);
  return at == std::string::npos ? text : text.substr(0, at);
}

// A reply's bytes as text: up to the first zero byte, if any.
std::string reply_text(const char* area, int count) {
  return cut_at(std::string(area, static_cast<size_t>(count)), '\0');
}

// Reads a decimal number at word[i]; advances i past it.
unsigned short read_number(const std::string& word, size_t& i) {
  unsigned long value = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
    value = value * 10 + static_cast<unsigned long>(word[i] - '0');
    if (value > 0xffff) value = 0xffff;
    ++i;
  }
  return static_cast<unsigned short>(value);
}

// The version word: a leading letter, then major "." minor, and optionally
// "." patch, before the ":" (for example "V6.0.2:").
void parse_version(const std::string& word, FirewallSystemInfo& info) {
  size_t i = 1;
  info.m_MajorVersion = read_number(word, i);
  ++i;
  info.m_MinorVersion = read_number(word, i);
  info.m_PatchVersion = 0;
  if (i < word.size() && word[i] == '.') {
    ++i;
    info.m_PatchVersion = read_number(word, i);
  }
}

}  // namespace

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

  std::vector<std::string> words = split_words(reply_text(desc, n));
  std::string* fields[] = {&info.m_InstallDir, &info.m_ConfigDir, &info.m_Path3, &info.m_Path4};
  for (size_t i = 0; i < words.size() && i < 4; ++i) *fields[i] = words[i];
  // "/C=/dir" stands for "C:/dir".
  if (info.m_InstallDir.size() >= 3 && info.m_InstallDir[2] == '=') {
    info.m_InstallDir[2] = ':';
    info.m_InstallDir.erase(0, 1);
  }

  // Only a Unix firewall keeps the control socket among its state files.
  if (FExists(info.m_ConfigDir + "/gwconsock")) {
    info.m_EtcDir = "/etc";
    info.m_SystemType = QMAPI::system_unix;
  } else {
    info.m_SystemType = QMAPI::system_windows_nt;
    info.m_bServiceRestart = true;
    const std::string scratch = info.m_ConfigDir + "/sr.out";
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
    // The echo writes the Windows directory followed by a blank.
    size_t end = line.find_first_of(" \r\n");
    std::string dir = line.substr(0, end);
    for (char& c : dir)
      if (c == '\\') c = '/';
    info.m_EtcDir = dir + "/system32/drivers/etc";
  }

  const bool nt = info.m_SystemType == QMAPI::system_windows_nt;
  const std::string version_out = info.m_ConfigDir + "/version.out";
  std::string command;
  if (nt) {
    command = "version.exe";
  } else if (!shell_quote::append_word(command, info.m_InstallDir + "/bin/version", false)) {
    return false;
  }
  command += " > ";
  if (!shell_quote::append_word(command, version_out, nt)) return false;
  if (!Shell(command, nullptr)) {
    if (errno == EINVAL) errno = ENOENT;
    return false;
  }

  std::string line;
  {
    FirewallFile file(*this);
    if (!file.FOpen(version_out, "r")) return false;
    // The file has just been written, so its time is the firewall's present.
    long modified = file.FModificationTime();
    m_TimeOffset = modified != 0 ? static_cast<long>(plat_now()) - modified : 0;
    int count = file.FGets(line);
    {
      ErrnoKeeper keep;
      file.FClose();
    }
    if (count <= 0) {
      errno = ENOENT;
      return false;
    }
  }

  // What the model allows belongs to this firewall's version line alone: an
  // appliance read at an earlier connection must not let a later firewall
  // be halted.
  info.m_ModelClass = 5;
  info.m_bHaltAllowed = false;
  info.m_bRebootAllowed = false;
  words = split_words(line);
  size_t version_at = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find(':') != std::string::npos) {
      version_at = i;
      break;
    }
  }
  if (!words.empty() && version_at == words.size()) {
    errno = EFAULT;
    return false;
  }
  if (version_at < words.size()) {
    parse_version(words[version_at], info);
    for (size_t i = version_at + 1; i < words.size(); ++i) {
      size_t dash = words[i].find('-');
      if (dash == std::string::npos) continue;
      int model_class = model_table::class_of(words[i].data(), dash);
      if (model_class >= 0) {
        info.m_ModelClass = model_class;
        if (model_class == 4) {
          info.m_SystemType = QMAPI::system_appliance;
          info.m_bHaltAllowed = true;
          info.m_bRebootAllowed = true;
        }
      }
      break;
    }
  }

  info.m_Address.clear();
  info.m_HostName.clear();

  char area[REM_HOSTNAME_SIZE + 1];
  // Taken although the object is not shared yet: every request on the
  // connection goes under its mutex.
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] { n = rem_hostname(fd, area); })) return false;
  if (n <= 0) return false;
  info.m_HostName = cut_at(reply_text(area, n), '.');

  m_bLocal = true;
  char local[1024];
  if (get_host_name(local, sizeof local) == 0) {
    if (cut_at(local, '.') != info.m_HostName) m_bLocal = false;
  }

  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] { n = rem_hostaddr(fd, area); })) return false;
  if (n <= 0) return false;
  info.m_Address = reply_text(area, n);
  return true;
}
