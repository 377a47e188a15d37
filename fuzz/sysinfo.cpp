// The firewall's description texts: the description reply, the Windows
// directory echo, the version line, and the clock offset from a file time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/sysinfo_text.h"
#include "qmapi/qmadmin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  int64_t now, modified;
  std::memcpy(&now, data, 8);
  std::memcpy(&modified, data + 8, 8);
  info_time_offset(static_cast<long>(now), static_cast<long>(modified));

  // The rest: description reply, echo line and version line, one a line.
  const std::string text(reinterpret_cast<const char*>(data) + 16, size - 16);
  size_t a = text.find('\n');
  size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  const std::string reply = text.substr(0, a);
  const std::string echo = a == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
  const std::string version = b == std::string::npos ? "" : text.substr(b + 1);

  FirewallSystemInfo info;
  info_apply_description(info_reply_text(reply.data(), static_cast<int>(reply.size())), info);
  info.m_EtcDir = info_etc_dir_from_echo(echo);
  info.m_SystemType = 1;
  if (info_apply_version_line(version, info) == 0) {
    if (info.m_ModelClass < 0 || info.m_ModelClass > 5) std::abort();
    // Only an appliance may be halted from the library.
    if (info.m_bHaltAllowed != (info.m_ModelClass == 4)) std::abort();
  }
  info_cut_at(info_reply_text(version.data(), static_cast<int>(version.size())), '.');
  return 0;
}
