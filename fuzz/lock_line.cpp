// The configuration lock file's line: holder, process id, connect time.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "api/lock_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  LockLine lock;
  bool named = lock_parse_line(line, lock);
  if (named == lock.host.empty()) std::abort();
  // Whatever the file says, the id handed to the liveness check names one
  // process or none, never a group or every process.
  if (lock.holder < 0 || lock.holder > static_cast<long>(std::numeric_limits<pid_t>::max()))
    std::abort();
  if (lock_parse_pid(lock.pid) != lock.holder) std::abort();
  return 0;
}
