#include "api/lock_line.h"

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// The decimal at the start of a word, as atol reads it (digits up to the
// first other byte), but false instead of undefined when it does not fit.
bool leading_decimal(const std::string& word, long& value) {
  auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
  (void)stop;
  return ec == std::errc();
}

}  // namespace

bool lock_parse_line(const std::string& line, LockLine& out) {
  std::string* words[3] = {&out.host, &out.pid, &out.connect};
  size_t pos = 0;
  for (std::string* w : words) {
    w->clear();
    size_t begin = line.find_first_not_of(" \t\r\n", pos);
    if (begin == std::string::npos) break;
    size_t end = line.find_first_of(" \t\r\n", begin);
    if (end == std::string::npos) end = line.size();
    w->assign(line, begin, end - begin);
    pos = end;
  }
  out.holder = lock_parse_pid(out.pid);
  out.has_connect_time = leading_decimal(out.connect, out.connect_time);
  if (!out.has_connect_time) out.connect_time = 0;
  return !out.host.empty();
}

long lock_parse_pid(const std::string& word) {
  long value = 0;
  if (!leading_decimal(word, value)) return 0;
  // pid_t is 64 bits on 64-bit Windows, where long has 32: the smaller bound.
  constexpr long long kMaxPid = std::min<long long>(std::numeric_limits<pid_t>::max(),
                                                    std::numeric_limits<long>::max());
  if (value <= 0 || value > kMaxPid) return 0;
  return value;
}
