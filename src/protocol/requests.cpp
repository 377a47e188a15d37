// The request catalogue: one function per operation of the management
// service.  Each finds the connection block, checks its arguments before
// anything is sent, writes the request through the channel and reads and
// checks exactly one reply.  A reply that fails a check breaks the channel.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/channel.h"
#include "protocol/codec.h"
#include "protocol/remote.h"
#include "support/msglog.h"

namespace {

// Which reply reader a failure message names.
struct Reader {
  const char* name;     // "rx_rem_result", "rx_rem_read"
  size_t short_below;   // password mode: a message below this is short
};
const Reader kResult = {"rx_rem_result", CHECKSUM_HEADER + DECIMAL_FIELD};
const Reader kData = {"rx_rem_read", CHECKSUM_HEADER + REPLY_HEADER};

int broken(rem_conn* c, int err) { return chan_break(c, rem_fault::invalid_reply, err); }

// Receives one reply and decodes its body.  data_limit: the most data bytes
// the request asked for, -1 for a result reply (bytes after errval are
// ignored).  0 with *reply set, or -1 with errno (and a message).
//
// A fault in what carries the reply (the frame or record, the checksum
// header, bytes beyond the one reply) breaks the channel: nothing after it
// can be trusted.  A reply that arrived whole but whose body is wrong for
// the request only fails the request.
int read_reply(rem_conn* c, const Reader& reader, long data_limit, uint8_t* message,
               codec_reply* reply, int line) {
  size_t n = 0;
  int r = chan_recv(c, message, &n);
  if (r == 0) {
    if (data_limit < 0) {
      if (c->negotiated)
        msglog("343 writemarl Warning: Unexpected network connection close while waiting for result.");
      else
        msglog("301 Internal warning: net read failed (line %d) -- %s", line, "connection closed");
    }
    errno = EPIPE;
    return -1;
  }
  if (r < 0) {
    int saved = errno;
    msglog("301 Internal warning: net read failed (line %d) -- %m", line);
    errno = saved;
    return -1;
  }
  const uint8_t* body = message;
  size_t body_length = n;
  if (!c->negotiated) {
    if (n < reader.short_below) {
      msglog("401 Internal error: short packet - %zu bytes (%s)", n, reader.name);
      // Too short to carry the checksum header and a result: nothing in it
      // can be trusted.
      return broken(c, EINVAL);
    }
    codec_fault fault;
    if (codec_check_seal(message, n, c->challenge, &fault) != codec_outcome::complete) {
      msglog(fault == codec_fault::challenge_echo ? "511 Management - Incorrect Challenge"
                                                  : "510 Management - Incorrect Data Checksum");
      return broken(c, EACCES);
    }
    body += CHECKSUM_HEADER;
    body_length -= CHECKSUM_HEADER;
  }
  // Exactly one reply: anything received beyond it breaks the channel.
  if (chan_end_reply(c) != 0) return -1;
  codec_fault fault;
  if (codec_reply_decode(body, body_length, data_limit, reply, &fault) != codec_outcome::complete) {
    if (fault == codec_fault::data_too_long) {
      msglog("401 Internal error: %zu data bytes in the reply to a request for %ld (%s)",
             reply->data_length, data_limit, reader.name);
      errno = EPROTO;
      return -1;
    }
    if (fault == codec_fault::no_retval && data_limit < 0)
      msglog("401 Internal error: short packet - no retval (%s)", reader.name);
    else
      msglog("401 Internal error: short packet - no errval (%s)", reader.name);
    errno = EINVAL;
    return -1;
  }
  if (c->negotiated && codec_reply_fields_check(body, body_length, &fault) != codec_outcome::complete) {
    msglog("401 Internal error: reply fields not decimal numbers (%s)", reader.name);
    return broken(c, EPROTO);
  }
  errno = wire_errno(reply->errval);
  // A refusal that names no reason must still not leave errno unset.
  if (reply->retval < 0 && errno == 0) errno = EPROTO;
  return 0;
}

// Reads a reply without data: its retval (errno = translated errval), or
// -1 with errno set when no valid reply was read.
int rx_rem_result(rem_conn* c, int line) {
  uint8_t message[FRAME_MAX];
  codec_reply reply;
  if (read_reply(c, kResult, -1, message, &reply, line) != 0) return -1;
  return reply.retval;
}

// Reads a reply carrying up to `count` data bytes into `area`: the number of
// bytes copied, the negative retval, or -1.
int rx_rem_read(rem_conn* c, void* area, int count, int line) {
  uint8_t message[FRAME_MAX];
  codec_reply reply;
  if (read_reply(c, kData, count, message, &reply, line) != 0) return -1;
  if (reply.retval < 0) return reply.retval;
  std::memcpy(area, reply.data, reply.data_length);
  return static_cast<int>(reply.data_length);
}

// Reads the file status reply into `status`: 0, or -1.
int rx_rem_stat(rem_conn* c, struct stat* status, int line) {
  // Room for more than the 12 bytes, so that a longer reply is reported as
  // what it is.
  uint8_t data[16];
  int r = rx_rem_read(c, data, sizeof data, line);
  if (r == -1) return -1;
  if (r < 0) return -1;  // the server's refusal, errno already set
  codec_fault fault;
  if (codec_stat_decode(data, static_cast<size_t>(r), status, &fault) != codec_outcome::complete) {
    if (r != 0) msglog("401 Internal error: short packet - %d bytes (rx_rem_stat)", r);
    errno = EINVAL;
    return -1;
  }
  return 0;
}

const size_t kMaxName = 3996;
const size_t kMaxCommand = 4146;

// A request body under construction: the code letter, then numbers as
// 12-byte decimal fields, then at most one text, always last.
class Request {
 public:
  explicit Request(char code, size_t reserve = 0) {
    bytes_.reserve(1 + reserve);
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
  const uint8_t* body() const { return bytes_.data(); }
  size_t body_length() const { return bytes_.size(); }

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
  int sent = chan_begin(c);
  if (sent == 0) {
    sent = chan_send(c, r.body(), r.body_length());
    if (sent != 0) {
      int saved = errno;
      msglog("301 Internal warning: net write failed (line %d) -- %m", line);
      errno = saved;
    }
  } else {
    int saved = errno;
    msglog("401 Internal error: request on a broken connection fd=%d (line %d) -- %m", c->fd, line);
    errno = saved;
  }
  if (sent == 0) return 0;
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
  return rx_rem_result(c, line);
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
  return rx_rem_read(c, area, count, line);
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

static_assert(REM_READ_MAX == FRAME_MAX - CHECKSUM_HEADER - REPLY_HEADER,
              "a read's data reply fills at most one frame");

int rem_write_max(int fd) {
  rem_conn* c = lookup(fd);
  if (!c) return -1;
  const int request = 1 + DECIMAL_FIELD;
  return c->negotiated ? STRENC_MAX_RECORD - request : FRAME_MAX - CHECKSUM_HEADER - request;
}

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
  return rx_rem_result(c, __LINE__);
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
  return rx_rem_read(c, area, count, __LINE__);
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
  return rx_rem_result(c, __LINE__);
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
  return rx_rem_stat(c, status, __LINE__);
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
  return rx_rem_result(c, __LINE__);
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
  return rx_rem_result(c, __LINE__);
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
