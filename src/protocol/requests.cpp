// The request catalogue: one function per operation of the management
// service.  Each finds the connection block, checks its arguments before
// anything is sent, writes the request and reads the reply.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/connection.h"
#include "protocol/framing.h"
#include "protocol/writemarl.h"
#include "support/msglog.h"

namespace {

const size_t kMaxName = 3996;
const size_t kMaxCommand = 4146;

// A request message under construction: room for the checksum header, then
// the body.  Body layout: the code letter, then numbers as 12-byte decimal
// fields, then at most one text, always last.
class Request {
 public:
  explicit Request(char code, size_t reserve = 0) {
    bytes_.reserve(CHECKSUM_HEADER + 1 + reserve);
    bytes_.resize(CHECKSUM_HEADER);
    bytes_.push_back(static_cast<uint8_t>(code));
  }
  void number(int value) {
    size_t at = bytes_.size();
    bytes_.resize(at + DECIMAL_FIELD);
    put_decimal(bytes_.data() + at, value);
  }
  void bytes(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  // A text with its terminating zero byte when `terminated`.
  void text(const char* s, size_t n, bool terminated) {
    bytes(s, n);
    if (terminated) bytes_.push_back(0);
  }
  uint8_t* message() { return bytes_.data(); }
  size_t body_length() const { return bytes_.size() - CHECKSUM_HEADER; }

 private:
  std::vector<uint8_t> bytes_;
};

rem_conn* lookup(int fd) {
  rem_conn* c = find_conn(fd);
  if (!c) {
    msglog("401 Internal error: lost connection block");
    errno = EBADF;
  }
  return c;
}

int send(rem_conn* c, Request& r, int line) {
  if (send_request(c, r.message(), r.body_length(), line) == 0) return 0;
  int saved = errno;
  msglog("450 Management of %s FAILED", "Quellan Firewall");
  errno = saved;
  return -1;
}

// A request without arguments answered by a result reply.
int simple(int fd, char code, int line) {
  rem_conn* c = lookup(fd);
  if (!c) return -1;
  Request r(code);
  if (send(c, r, line) != 0) return -1;
  return rx_rem_result(c);
}

// A request without arguments answered by up to `count` data bytes.
int information(int fd, char code, void* area, int count, int line) {
  rem_conn* c = lookup(fd);
  if (!c) return -1;
  if (area == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Request r(code);
  if (send(c, r, line) != 0) return -1;
  return rx_rem_read(c, area, count);
}

bool name_ok(const char* name) {
  if (name != nullptr && strnlen(name, kMaxName + 1) <= kMaxName) return true;
  msglog("401 Internal error: Bad filename provided");
  errno = name == nullptr ? EFAULT : ENAMETOOLONG;
  return false;
}

// The checks of a transfer count: 1 to go on, 0 when there is nothing to
// transfer (nothing is sent), -1 with errno.
int count_check(const rem_conn* c, const void* buffer, int count) {
  if (!c) return -1;
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  if (buffer == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return 1;
}

int wire_open_flags(int flags) {
  int wire = 0;
  if (flags & REM_O_WRONLY) wire |= 0x0002;
  if (flags & REM_O_RDWR) wire |= 0x0020;
  if (flags & REM_O_APPEND) wire |= 0x0100;
  if (flags & REM_O_CREAT) wire |= 0x0001;
  if (flags & REM_O_TRUNC) wire |= 0x0010;
  if (flags & REM_O_BINARY) wire |= 0x0004;
  return wire;
}

}  // namespace

// "C" flags(12) mode(12) name NUL  -> result
int rem_open(int fd, const char* name, int flags, int mode) {
  rem_conn* c = lookup(fd);
  if (!c || !name_ok(name)) return -1;
  size_t n = std::strlen(name);
  Request r('C', 2 * DECIMAL_FIELD + n + 1);
  r.number(wire_open_flags(flags));
  r.number(mode);
  r.text(name, n, true);
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_result(c);
}

// "D" -> result
int rem_close(int fd) { return simple(fd, 'D', __LINE__); }

// "E" count(12) -> data
int rem_read(int fd, void* area, int count) {
  rem_conn* c = lookup(fd);
  int go = count_check(c, area, count);
  if (go <= 0) return go;
  Request r('E', DECIMAL_FIELD);
  r.number(count);
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_read(c, area, count);
}

// "F" count(12) data[count] -> result
int rem_write(int fd, const void* data, int count) {
  rem_conn* c = lookup(fd);
  int go = count_check(c, data, count);
  if (go <= 0) return go;
  Request r('F', DECIMAL_FIELD + static_cast<size_t>(count));
  r.number(count);
  r.bytes(data, static_cast<size_t>(count));
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_result(c);
}

// "G" name (no NUL) -> 12 data bytes
int rem_stat(int fd, const char* name, struct stat* status) {
  rem_conn* c = lookup(fd);
  if (!c || !name_ok(name)) return -1;
  if (status == nullptr) {
    errno = EFAULT;
    return -1;
  }
  size_t n = std::strlen(name);
  Request r('G', n);
  r.text(name, n, false);
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_stat(c, status);
}

// "H" offset(12) whence(12) -> result
long rem_lseek(int fd, long offset, int whence) {
  rem_conn* c = lookup(fd);
  if (!c) return -1;
  // The wire carries an int; a wider offset would arrive truncated.
  if (offset < INT_MIN || offset > INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  Request r('H', 2 * DECIMAL_FIELD);
  r.number(static_cast<int>(offset));
  r.number(whence);
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_result(c);
}

// "I" -> result
int rem_gwstart(int fd) { return simple(fd, 'I', __LINE__); }

// "J" command NUL -> result
int rem_system(int fd, const char* command) {
  rem_conn* c = lookup(fd);
  if (!c) return -1;
  if (command == nullptr) {
    errno = EFAULT;
    return -1;
  }
  size_t n = strnlen(command, kMaxCommand + 1);
  if (n > kMaxCommand) {
    msglog("401 Internal error: system command too long");
    errno = EINVAL;
    return -1;
  }
  Request r('J', n + 1);
  r.text(command, n, true);
  if (send(c, r, __LINE__) != 0) return -1;
  return rx_rem_result(c);
}

// "K" -> result
int rem_ping(int fd) { return simple(fd, 'K', __LINE__); }

// "M" -> up to 16 data bytes
int rem_hostaddr(int fd, char* area) { return information(fd, 'M', area, REM_HOSTADDR_SIZE, __LINE__); }

// "N" -> up to 257 data bytes
int rem_hostname(int fd, char* area) { return information(fd, 'N', area, REM_HOSTNAME_SIZE, __LINE__); }

// "O" -> up to 4096 data bytes, stored with a zero byte after them
int rem_sysdesc(int fd, char* area) {
  int n = information(fd, 'O', area, REM_SYSDESC_SIZE, __LINE__);
  if (n >= 0) area[n] = '\0';
  return n;
}
