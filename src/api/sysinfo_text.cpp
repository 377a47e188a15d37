#include "api/sysinfo_text.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "api/model_table.h"
#include "qmapi/qmadmin.h"

namespace {

constexpr long long kLatestTime = 253402300799LL;  // end of year 9999

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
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

std::string info_cut_at(const std::string& text, char c) {
  size_t at = text.find(c);
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string info_reply_text(const char* area, int count) {
  return info_cut_at(std::string(area, static_cast<size_t>(count)), '\0');
}

void info_apply_description(const std::string& text, FirewallSystemInfo& info) {
  std::vector<std::string> words = split_words(text);
  std::string* fields[] = {&info.m_InstallDir, &info.m_ConfigDir, &info.m_Path3, &info.m_Path4};
  for (size_t i = 0; i < words.size() && i < 4; ++i) *fields[i] = words[i];
  // "/C=/dir" stands for "C:/dir".
  if (info.m_InstallDir.size() >= 3 && info.m_InstallDir[2] == '=') {
    info.m_InstallDir[2] = ':';
    info.m_InstallDir.erase(0, 1);
  }
}

std::string info_etc_dir_from_echo(const std::string& line) {
  // The echo writes the Windows directory followed by a blank.
  size_t end = line.find_first_of(" \r\n");
  std::string dir = line.substr(0, end);
  for (char& c : dir)
    if (c == '\\') c = '/';
  return dir + "/system32/drivers/etc";
}

int info_apply_version_line(const std::string& line, FirewallSystemInfo& info) {
  // What the model allows belongs to this firewall's version line alone: an
  // appliance read at an earlier connection must not let a later firewall
  // be halted.
  info.m_ModelClass = 5;
  info.m_bHaltAllowed = false;
  info.m_bRebootAllowed = false;
  std::vector<std::string> words = split_words(line);
  size_t version_at = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find(':') != std::string::npos) {
      version_at = i;
      break;
    }
  }
  if (!words.empty() && version_at == words.size()) {
    errno = EFAULT;
    return -1;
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
  return 0;
}

long info_time_offset(long now, long modified) {
  if (modified <= 0 || modified > kLatestTime) return 0;
  long offset;
  return __builtin_sub_overflow(now, modified, &offset) ? 0 : offset;
}
