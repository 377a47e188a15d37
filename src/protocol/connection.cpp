// Opening, registering and releasing management connections.
#include "protocol/connection.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "protocol/negotiate.h"
#include "protocol/writemarl.h"
#include "security/ct.h"
#include "security/md5.h"
#include "security/string2key.h"
#include "support/config.h"
#include "support/errmap.h"
#include "support/msglog.h"
#include "support/platform/net.h"

namespace {

// The list is process-wide; connections may be opened and closed from
// several threads, so every change and walk holds this lock.
std::mutex g_list_lock;
// Head of the singly linked list of open blocks; rem_connect pushes new blocks at the front.
rem_conn* g_list = nullptr;

// Seconds. rem_connect overwrites both from the configuration before it connects.
std::atomic<int> g_connect_timeout{10};
std::atomic<int> g_network_timeout{362};

const int kPasswordCut = 64;  // characters of the password that make the key

// Wipes the read-ahead buffer and the block before deleting them, since they hold decrypted
// message bytes and both key schedules. The caller must already have unlinked the block.
void free_block(rem_conn* c) {
  release_stream_contexts(c);
  if (c->ahead) {
    secure_wipe(c->ahead, sizeof *c->ahead);
    delete c->ahead;
  }
  secure_wipe(c, sizeof *c);
  delete c;
}

// Whole seconds as a socket time-out, without overflowing the milliseconds.
long seconds_to_ms(int seconds) { return seconds <= 0 ? 0 : static_cast<long>(seconds) * 1000L; }

// Closes fd after a failed connect step and returns -1 with that step's errno, so the close cannot
// replace the reason.
int fail_socket(int fd, int line) {
  int saved = errno;
  close_socket_logged(fd, __FILE__, line);
  errno = saved;
  return -1;
}

}  // namespace

int connect_timeout_seconds() { return g_connect_timeout.load(); }
int network_timeout_seconds() { return g_network_timeout.load(); }

void close_socket_logged(int fd, const char* file, int line) {
  int saved = errno;
  if (plat_close_socket(fd) != 0) {
    char text[128];
    msglog("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
           errno_text(errno, text, sizeof text), file, line);
  }
  errno = saved;
}

rem_conn* find_conn(int fd) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  for (rem_conn* c = g_list; c; c = c->next)
    if (c->fd == fd) return c;
  return nullptr;
}

int conn_count() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  int n = 0;
  for (rem_conn* c = g_list; c; c = c->next) ++n;
  return n;
}

// Walks by pointer to link, so removing the head needs no special case. The block is freed and the
// socket closed after the lock is released, and walked feeds the lost-block message.
int conn_close(int fd) {
  rem_conn* found = nullptr;
  int walked = 0;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    for (rem_conn** link = &g_list; *link; link = &(*link)->next) {
      ++walked;
      if ((*link)->fd == fd) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  if (!found) {
    msglog("401 Internal error: lost connection block for fd=%d, %d on list", fd, walked);
    errno = EBADF;
    return -1;
  }
  free_block(found);
  close_socket_logged(fd, __FILE__, __LINE__);
  return 0;
}

// Each part picks its base from its prefix: "0x7f.0.0.01" reads as 127 (hex), 0 (a lone 0 is
// decimal), 0, and 1 (octal), giving 127.0.0.1. A prefix with no digits after it, such as "0x",
// makes the text invalid, and so does a digit beyond the base, such as the 8 in "08".
bool parse_dotted_ipv4(const char* text, uint32_t* address) {
  const char* p = text;
  uint32_t parts[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
      base = 8;
      ++p;
    }
    uint32_t v = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
      unsigned d;
      if (*p >= '0' && *p <= '9')
        d = static_cast<unsigned>(*p - '0');
      else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*p)))
        d = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
      else
        break;
      if (d >= base) return false;
      v = v * base + d;
      // Checked after every digit, so a long run of digits cannot overflow v.
      if (v > 255) return false;
    }
    if (digits == 0) return false;
    parts[i] = v;
  }
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p != '\0') return false;
  // The bytes are stored in the order written, which is network byte order whatever the host's
  // order.
  uint8_t bytes[4] = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                      static_cast<uint8_t>(parts[2]), static_cast<uint8_t>(parts[3])};
  std::memcpy(address, bytes, 4);
  return true;
}

bool canonical_name_ok(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0 || n >= 256) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(ch) && ch != '.' && ch != '-' && ch != '_' && ch != '/') return false;
  }
  return true;
}

// Only a host that is not dotted text goes to the resolver, and its canonical name must also pass
// canonical_name_ok. Both failures report EFAULT.
int tcp_connect(const char* host, unsigned short port) {
  uint32_t address = 0;
  if (!parse_dotted_ipv4(host, &address)) {
    char canon[1024];
    if (plat_resolve_ipv4(host, &address, canon, sizeof canon) != 0) {
      errno = EFAULT;
      return -1;
    }
    if (!canonical_name_ok(canon)) {
      msglog("401 Internal error: illegal canonical hostname for %.128s", host);
      errno = EFAULT;
      return -1;
    }
  }

  int fd = plat_socket_tcp();
  if (fd < 0) return -1;
  if (plat_set_nonblocking(fd, true) != 0) return fail_socket(fd, __LINE__);
  int started = plat_connect_start(fd, address, port);
  if (started < 0) return fail_socket(fd, __LINE__);
  // A positive start means the connect is in progress. The wait is capped at 2000000000 ms so the
  // product fits an int; 3000000 seconds waits 2000000000 ms.
  if (started > 0) {
    int seconds = connect_timeout_seconds();
    int wait_ms = seconds <= 0 ? 0 : seconds > 2000000 ? 2000000000 : seconds * 1000;
    int ready = plat_wait_writable(fd, wait_ms);
    if (ready < 0) return fail_socket(fd, __LINE__);
    if (ready == 0) {
      errno = ETIMEDOUT;
      return fail_socket(fd, __LINE__);
    }
    // Writable also means "failed": a refused connect must fail here, not
    // at the first read.
    int pending = plat_socket_error(fd);
    if (pending != 0) {
      if (pending > 0) errno = pending;
      return fail_socket(fd, __LINE__);
    }
  }
  // The socket is blocking again once connected, with the network time-out bounding each send and
  // receive.
  if (plat_set_nonblocking(fd, false) != 0) return fail_socket(fd, __LINE__);
  long ms = seconds_to_ms(network_timeout_seconds());
  if (plat_set_send_timeout(fd, ms) != 0 || plat_set_recv_timeout(fd, ms) != 0)
    return fail_socket(fd, __LINE__);
  return fd;
}

// Challenge message (44 bytes, one frame):
//   0  16  MD5 of bytes 16..43
//   16  4  challenge
//   20 12  retval, decimal
//   32 12  errval, decimal wire error code
int rx_rem_challenge(const char* password, rem_conn* c) {
  // At most 64 characters are copied into a zeroed 65-byte buffer, so string2key always sees a
  // terminated string. Both directions get the same key.
  char copy[kPasswordCut + 1] = {};
  size_t n = strnlen(password, kPasswordCut);
  std::memcpy(copy, password, n);
  uint8_t key[8];
  string2key(copy, key);
  des_set_key(key, &c->write_ks);
  des_set_key(key, &c->read_ks);
  secure_wipe(copy, sizeof copy);
  secure_wipe(key, sizeof key);

  uint8_t msg[RESULT_AREA];
  int got = enc_read(c->fd, msg, sizeof msg, &c->read_ks, c->read_iv, c->ahead);
  // Any failed read gives -2, which rem_connect takes as the server asking for negotiation. This
  // includes enc_read's EPROTO for a header that is no valid frame length.
  if (got < 0) return -2;
  if (got == 0) {
    errno = EACCES;
    return -1;
  }
  if (got != 44) {
    msglog("401 Internal error: short packet - %d bytes (rx_rem_challenge)", got);
    errno = EINVAL;
    return -1;
  }
  uint8_t digest[16];
  // The digest covers the 28 bytes after it: the challenge, retval and errval.
  md5(msg + 16, 28, digest);
  if (!ct_equal(digest, msg, 16)) {
    msglog("510 Management - Incorrect Data Checksum");
    errno = EACCES;
    return -1;
  }
  std::memcpy(c->challenge, msg + 16, 4);
  int retval = get_decimal(msg + 20);
  errno = wire_errno(get_decimal(msg + 32));
  return retval;
}

int rem_connect(const char* host, unsigned short port, const char* password) {
  if (host == nullptr || password == nullptr) {
    errno = EFAULT;
    return -1;
  }
  g_connect_timeout = config_int("qmgmt.connect_timeout", 10);
  g_network_timeout = config_int("qmgmt.timeout", 362);

  int fd = tcp_connect(host, port);
  if (fd < 0) return -1;

  // The block is made and registered before the handshake, so a failure can go through conn_close,
  // which unlinks and frees it and closes the socket.
  rem_conn* c = new (std::nothrow) rem_conn();
  read_ahead* ra = c ? new (std::nothrow) read_ahead() : nullptr;
  // When the first allocation fails, the second is not tried; deleting a null c does nothing.
  if (!c || !ra) {
    delete c;
    msglog("701 FATAL: can't allocate memory");
    close_socket_logged(fd, __FILE__, __LINE__);
    errno = ENOMEM;
    return -1;
  }
  c->fd = fd;
  c->ahead = ra;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    c->next = g_list;
    g_list = c;
  }

  int result = rx_rem_challenge(password, c);
  if (result >= 0) return fd;
  // -2 switches to key negotiation on the same connection. Any other negative result ends the
  // connection, with the handshake's errno kept across conn_close for the caller.
  if (result == -2) result = negotiate(c, password);
  if (result >= 0) return fd;
  int saved = errno;
  conn_close(fd);
  errno = saved;
  return -1;
}

int rem_disc(int fd) {
  rem_conn* c = find_conn(fd);
  if (!c) {
    msglog("401 Internal error: rem_disc failed to find fd=%d -- list size is %d", fd, conn_count());
    errno = EBADF;
    return -1;
  }
  // Goodbye: the code letter alone; no reply follows.
  uint8_t message[CHECKSUM_HEADER + 1];
  // The body follows the 20-byte checksum header, so the code letter sits at offset 20 and the
  // body length passed is 1.
  message[CHECKSUM_HEADER] = 'B';
  if (send_request(c, message, 1, __LINE__) == 0) {
    conn_close(fd);
    return 0;
  }
  // The block is freed and the socket closed whether or not the goodbye was sent; only the result
  // differs.
  int saved = errno;
  msglog("450 Management of %s FAILED", "Quellan Firewall");
  conn_close(fd);
  errno = saved;
  return -1;
}
