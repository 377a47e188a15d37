// Lines of config.cf: settings, quoted values, conditional lines, integer
// and boolean values; and the whole file through the lookup that reads it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/config.h"

namespace {

bool names_fw1(const char* name) { return std::strcmp(name, "fw1") == 0; }

int memory_file() {
  static int fd = memfd_create("config.cf", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    // The readers take lines as C strings of at most 1024 bytes.
    std::string line = text.substr(begin, std::min<size_t>(end - begin, 1024));
    begin = end;
    line = line.c_str();
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    if (buf[0] == '{') {
      config_conditional_applies(buf.data(), names_fw1);
      continue;
    }
    char *name, *value;
    if (!config_split_setting(buf.data(), &name, &value)) continue;
    std::string v = config_unquote(value);
    int i;
    bool b;
    config_parse_int(v.c_str(), i);
    config_parse_bool(v.c_str(), b);
  }

  // The whole file through the direct lookup, when no conditional line
  // would make it ask this machine's names and addresses.
  if (text.find('{') != std::string::npos) return 0;
  int fd = memory_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char value[64];
  config_lookup(path, "qmgmt.timeout", value, sizeof value);
  return 0;
}
