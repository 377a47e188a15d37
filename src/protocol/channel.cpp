/*
 * Keeps a process-wide list of connection blocks keyed by descriptor, connects TCP sockets, and
 * sends and receives protocol messages over a socket or over a separate read and write descriptor.
 * A caller opens a block with conn_open, then for each request calls chan_begin (fresh deadline,
 * stray-byte check), chan_send and chan_recv, and chan_end_reply once the reply is read;
 * conn_close unlinks and frees the block. Every blocking step waits in slices on the block's
 * deadline, its cancel flag and its cap. The first fault is recorded once through fault and
 * fault_errno, and every later call on the block fails with that errno.
 */
#include "protocol/channel.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "security/ct.h"
#include "security/strenc.h"
#include "support/config.h"
#include "support/errmap.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/platform/net.h"
#include "support/platform/stream.h"

namespace {

// The list is process-wide; connections may be opened and closed from
// several threads, so every change and walk holds this lock.
std::mutex g_list_lock;
// Head of a singly linked list; conn_open pushes new blocks at the front.
rem_conn* g_list = nullptr;

// Seconds; the same defaults reload_timeouts falls back to when the configuration has no value.
std::atomic<int> g_connect_timeout{10};
std::atomic<int> g_network_timeout{362};

// A wait is cut into slices of this length so that a cancel flag set from a
// signal handler, which cannot reach the socket, is seen soon enough.
const int kWaitSliceMs = 100;

// The caller must have unlinked the block already; buffers and key state are wiped before the
// memory is freed.
void free_block(rem_conn* c) {
  strenc_free(&c->read_stream);
  strenc_free(&c->write_stream);
  secure_wipe(c->in, sizeof c->in);
  secure_wipe(&c->read_ks, sizeof c->read_ks);
  secure_wipe(&c->write_ks, sizeof c->write_ks);
  delete c;
}

// A null flag means the operation cannot be cancelled.
bool cancelled(const volatile int* flag) { return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

// Closing may itself set errno, so the connect failure's errno is put back for the caller.
int fail_socket(int fd, int line) {
  int saved = errno;
  close_socket_logged(fd, __FILE__, line);
  errno = saved;
  return -1;
}

// Waits until fd is readable (or writable) or the deadline passes.  1 ready,
// -1 with errno ETIMEDOUT, ECANCELED or the wait's error.  A cap, when
// given and set, is an earlier deadline that may be set while the wait runs.
int wait_until(int fd, bool writable, uint64_t deadline, const volatile int* cancel,
               const std::atomic<uint64_t>* cap = nullptr) {
  // Example: a deadline 250 ms away is waited in slices of 100, 100 and 50 ms, and the cancel flag
  // and cap are checked before each slice.
  for (;;) {
    if (cancelled(cancel)) {
      errno = ECANCELED;
      return -1;
    }
    if (cap) {
      // Read again on every slice so that a chan_cap call from another thread shortens a wait
      // already running; 0 means no cap.
      uint64_t limit = cap->load();
      if (limit != 0 && limit < deadline) deadline = limit;
    }
    uint64_t now = plat_monotonic_ms();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    uint64_t left = deadline - now;
    int slice = left < static_cast<uint64_t>(kWaitSliceMs) ? static_cast<int>(left) : kWaitSliceMs;
    int r = writable ? plat_wait_writable(fd, slice) : plat_wait_readable(fd, slice);
    // Zero means the slice ran out with nothing ready, so the loop checks cancel, cap and deadline
    // again.
    if (r > 0) return 1;
    if (r < 0) return -1;
  }
}

// The fault a failed wait or transfer stands for.
rem_fault fault_for(int err) {
  switch (err) {
    case ETIMEDOUT: return rem_fault::timed_out;
    case ECANCELED: return rem_fault::cancelled;
    default: return rem_fault::transport;
  }
}

int fail_from_errno(rem_conn* c) { return chan_break(c, fault_for(errno), errno); }

// wfd differs from fd only when the channel reads and writes through two descriptors.
ssize_t io_send(rem_conn* c, const uint8_t* p, size_t n) {
  return c->is_socket ? plat_send(c->wfd, p, n) : plat_fd_write(c->wfd, p, n);
}

ssize_t io_recv(rem_conn* c, uint8_t* p, size_t n) {
  return c->is_socket ? plat_recv(c->fd, p, n) : plat_fd_read(c->fd, p, n);
}

// Sends all n bytes by the channel's deadline.
int write_all(rem_conn* c, const uint8_t* p, size_t n) {
  while (n > 0) {
    if (cancelled(c->cancel)) return chan_break(c, rem_fault::cancelled, ECANCELED);
    ssize_t r = io_send(c, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A send of zero bytes, like EAGAIN, falls through to waiting for the descriptor to become
    // writable.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail_from_errno(c);
    if (wait_until(c->wfd, true, c->deadline_ms, c->cancel, &c->cap_ms) < 0) return fail_from_errno(c);
  }
  return 0;
}

// Receives more bytes into the input buffer by the channel's deadline.  1
// when some came, 0 when the peer closed, -1 with errno.
int fill(rem_conn* c) {
  // The caller can only consume bytes after decoding them, so a full buffer with no complete
  // message cannot make progress.
  if (c->in_length == sizeof c->in) {
    // Cannot happen for bytes that decode: a whole frame or record fits.
    return chan_break(c, rem_fault::invalid_reply, EPROTO);
  }
  for (;;) {
    if (cancelled(c->cancel)) return chan_break(c, rem_fault::cancelled, ECANCELED);
    ssize_t r = io_recv(c, c->in + c->in_length, sizeof c->in - c->in_length);
    if (r > 0) {
      c->in_length += static_cast<size_t>(r);
      // A running total of bytes read; it is never reset here.
      c->received += static_cast<uint64_t>(r);
      return 1;
    }
    if (r == 0) {
      chan_break(c, rem_fault::closed, EPIPE);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_from_errno(c);
    if (wait_until(c->fd, false, c->deadline_ms, c->cancel, &c->cap_ms) < 0) return fail_from_errno(c);
  }
}

// n must not exceed in_length; the remaining bytes move to the front of the buffer.
void consume(rem_conn* c, size_t n) {
  std::memmove(c->in, c->in + n, c->in_length - n);
  c->in_length -= n;
}

// The errno of the channel's fault.  The fault kind is set first, its errno
// right after; a reader that comes in between waits for it.
int fault_errno_of(const rem_conn* c) {
  int e;
  // chan_break and chan_shutdown store the errno right after winning the exchange on fault, so
  // this wait is short.
  while ((e = c->fault_errno.load()) == 0) {
  }
  return e;
}

int usable(rem_conn* c) {
  // A cancel seen here is turned into the channel's lasting fault, so later calls fail without
  // checking the flag again.
  if (cancelled(c->cancel)) chan_break(c, rem_fault::cancelled, ECANCELED);
  if (c->fault.load() != static_cast<int>(rem_fault::none)) {
    errno = fault_errno_of(c);
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection list

rem_conn* find_conn(int fd) {
  // The block is returned after the lock is released.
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

rem_conn* conn_open(int fd, const rem_options* options) {
  rem_conn* c = new (std::nothrow) rem_conn();
  if (!c) {
    msglog("701 FATAL: can't allocate memory");
    errno = ENOMEM;
    return nullptr;
  }
  c->fd = fd;
  c->wfd = fd;
  c->is_socket = true;
  int connect = options ? options->connect_timeout : 0;
  int request = options ? options->request_timeout : 0;
  // A timeout of zero or less in the options, or no options at all, takes the process-wide value
  // at the time of opening.
  c->connect_timeout = connect > 0 ? connect : connect_timeout_seconds();
  c->request_timeout = request > 0 ? request : network_timeout_seconds();
  c->cancel = options ? options->cancel : nullptr;
  // Only the link into the list needs the lock; the block is not yet visible to other threads
  // before this point.
  std::lock_guard<std::mutex> lock(g_list_lock);
  c->next = g_list;
  g_list = c;
  return c;
}

int conn_close(int fd) {
  rem_conn* found = nullptr;
  int walked = 0;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    // Walks by the address of each link so that unlinking the head and unlinking an inner block
    // are done the same way.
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
    // walked counts the blocks that were examined, which is the whole list when fd is not found.
    msglog("401 Internal error: lost connection block for fd=%d, %d on list", fd, walked);
    errno = EBADF;
    return -1;
  }
  // The release callback and context are copied out first because free_block deletes the block
  // that holds them.
  int wfd = found->wfd;
  void (*release)(void*) = found->release;
  void* context = found->release_context;
  free_block(found);
  close_socket_logged(fd, __FILE__, __LINE__);
  // A separate write descriptor is closed too; when it equals fd it was already closed by the line
  // above.
  if (wfd != fd && wfd >= 0) close_socket_logged(wfd, __FILE__, __LINE__);
  if (release) {
    // The callback may change errno, so the caller still sees the errno left by the close steps.
    int saved = errno;
    release(context);
    errno = saved;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Time-outs

void reload_timeouts() {
  // Blocks already open keep the timeouts they copied in conn_open.
  g_connect_timeout = config_int("qmgmt.connect_timeout", 10);
  g_network_timeout = config_int("qmgmt.timeout", 362);
}

int connect_timeout_seconds() { return g_connect_timeout.load(); }
int network_timeout_seconds() { return g_network_timeout.load(); }

uint64_t deadline_after(int seconds) {
  // Zero or negative seconds give a deadline of now, so the next wait fails at once with
  // ETIMEDOUT.
  return plat_monotonic_ms() + (seconds > 0 ? static_cast<uint64_t>(seconds) * 1000u : 0u);
}

// ---------------------------------------------------------------------------
// Connecting

void close_socket_logged(int fd, const char* file, int line) {
  // Callers use this on failure paths, so the errno they are reporting must survive the close.
  int saved = errno;
  if (plat_close_socket(fd) != 0) {
    char text[128];
    msglog("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
           errno_text(errno, text, sizeof text), file, line);
  }
  errno = saved;
}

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
      if (v > 255) return false;
    }
    if (digits == 0) return false;
    parts[i] = v;
  }
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p != '\0') return false;
  uint8_t bytes[4] = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                      static_cast<uint8_t>(parts[2]), static_cast<uint8_t>(parts[3])};
  // The bytes stay in text order, which is network order, in whatever byte order the host uses for
  // uint32_t.
  std::memcpy(address, bytes, 4);
  return true;
}

bool canonical_name_ok(const char* name) {
  size_t n = std::strlen(name);
  // Accepts 1 to 255 characters, each a letter, digit, '.', '-', '_' or '/'.
  if (n == 0 || n >= 256) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(ch) && ch != '.' && ch != '-' && ch != '_' && ch != '/') return false;
  }
  return true;
}

bool parse_host_address(const char* text, plat_addr* address) {
  uint32_t v4 = 0;
  if (parse_dotted_ipv4(text, &v4)) {
    *address = plat_addr{};
    address->family = plat_family::ipv4;
    std::memcpy(address->bytes, &v4, 4);
    return true;
  }
  // "[2001:db8::1]" as in a host-and-port text, or without the brackets.
  size_t n = std::strlen(text);
  if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
    // The length check keeps the copied text and its terminating NUL inside inner.
    if (n - 2 >= PLAT_ADDR_TEXT) return false;
    char inner[PLAT_ADDR_TEXT];
    std::memcpy(inner, text + 1, n - 2);
    inner[n - 2] = '\0';
    // Requiring a colon keeps plain host names from reaching the IPv6 parser.
    return std::strchr(inner, ':') != nullptr && plat_parse_ipv6(inner, address) == 0;
  }
  return std::strchr(text, ':') != nullptr && plat_parse_ipv6(text, address) == 0;
}

namespace {

// One connect attempt, ended by `deadline`.
int connect_one(const plat_addr& address, unsigned short port, uint64_t deadline,
                const volatile int* cancel) {
  int fd = plat_socket_tcp(address.family);
  if (fd < 0) return -1;
  if (plat_set_nonblocking(fd, true) != 0) return fail_socket(fd, __LINE__);
  // Negative means failure, zero means connected at once, and positive means the connect is still
  // in progress.
  int started = plat_connect_start_to(fd, address, port);
  if (started < 0) return fail_socket(fd, __LINE__);
  if (started > 0) {
    if (wait_until(fd, true, deadline, cancel) < 0) return fail_socket(fd, __LINE__);
    // Writable also means "failed": a refused connect must fail here, not
    // at the first read.
    int pending = plat_socket_error(fd);
    if (pending != 0) {
      // Only a positive pending error replaces errno; otherwise the errno left by
      // plat_socket_error is kept.
      if (pending > 0) errno = pending;
      return fail_socket(fd, __LINE__);
    }
  }
  return fd;
}

}  // namespace

int tcp_connect_any(const plat_addr* addresses, size_t count, unsigned short port,
                    uint64_t deadline, const volatile int* cancel) {
  // ENOENT is what the caller sees when count is zero.
  int last = ENOENT;
  for (size_t i = 0; i < count; ++i) {
    uint64_t now = plat_monotonic_ms();
    if (now >= deadline) {
      last = ETIMEDOUT;
      break;
    }
    // Each address still to try gets an equal share of the time left, so
    // that one that never answers leaves time for the next; the last one
    // gets all that remains.
    uint64_t until = now + (deadline - now) / (count - i);
    int fd = connect_one(addresses[i], port, until, cancel);
    if (fd >= 0) return fd;
    last = errno;
    // A cancel ends the whole attempt instead of moving on to the next address.
    if (last == ECANCELED) break;
  }
  errno = last;
  return -1;
}

int tcp_connect(const char* host, unsigned short port, uint64_t deadline,
                const volatile int* cancel) {
  plat_addr addresses[kMaxHostAddresses];
  size_t count = 1;
  // A literal address skips the lookup and is tried as the only address.
  if (!parse_host_address(host, &addresses[0])) {
    char canon[1024];
    if (plat_resolve(host, addresses, kMaxHostAddresses, &count, canon, sizeof canon) != 0) {
      // A failed lookup and a refused canonical name both give EFAULT, whatever the lookup
      // reported.
      errno = EFAULT;
      return -1;
    }
    if (!canonical_name_ok(canon)) {
      msglog("401 Internal error: illegal canonical hostname for %.128s", host);
      errno = EFAULT;
      return -1;
    }
  }
  return tcp_connect_any(addresses, count, port, deadline, cancel);
}

// ---------------------------------------------------------------------------
// Using a channel

int chan_break(rem_conn* c, rem_fault fault, int err) {
  int none = static_cast<int>(rem_fault::none);
  // Only the first fault is stored; a later call keeps it and only returns its errno. An err of 0
  // is stored as EIO so that fault_errno_of never waits forever.
  if (c->fault.compare_exchange_strong(none, static_cast<int>(fault)))
    c->fault_errno = err != 0 ? err : EIO;
  errno = fault_errno_of(c);
  return -1;
}

void chan_cap(rem_conn* c, int milliseconds) {
  // An absolute monotonic time; 0 ms caps every wait at now, so each running wait ends at its next
  // slice.
  c->cap_ms = plat_monotonic_ms() + static_cast<uint64_t>(milliseconds > 0 ? milliseconds : 0);
}

void chan_shutdown(rem_conn* c) {
  int none = static_cast<int>(rem_fault::none);
  if (c->fault.compare_exchange_strong(none, static_cast<int>(rem_fault::shut_down)))
    c->fault_errno = ESHUTDOWN;
  // Shutting down a socket wakes a blocked reader; a channel that is not a socket has no such
  // call, so its waits are capped to end now.
  if (c->is_socket)
    plat_shutdown_socket(c->fd);
  else
    chan_cap(c, 0);
}

int chan_begin(rem_conn* c) {
  if (usable(c) != 0) return -1;
  // Each request gets the full request_timeout again, counted from this call.
  c->deadline_ms = deadline_after(c->request_timeout);
  // idle_between is set only by chan_end_reply, so the first request on a channel skips the
  // stray-byte check.
  if (!c->idle_between) return 0;
  if (c->in_length > 0) {
    msglog("401 Internal error: %zu bytes on connection fd=%d that no request asked for",
           c->in_length, c->fd);
    return chan_break(c, rem_fault::invalid_reply, EPROTO);
  }
  // A late or surplus reply would otherwise be taken for this request's.
  uint8_t probe[64];
  // Expects EAGAIN or EWOULDBLOCK (or EINTR) as the answer when nothing is waiting; any byte that
  // arrives means a reply that no request asked for.
  ssize_t r = io_recv(c, probe, sizeof probe);
  if (r > 0) {
    msglog("401 Internal error: %zd bytes on connection fd=%d that no request asked for", r, c->fd);
    return chan_break(c, rem_fault::invalid_reply, EPROTO);
  }
  if (r == 0) return chan_break(c, rem_fault::closed, EPIPE);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail_from_errno(c);
  return 0;
}

namespace {

// The whole wire image is built before anything is written, so an allocation failure sends
// nothing. Negotiated channels use stream records of at most STRENC_MAX_RECORD bytes each;
// otherwise a checksum header is sealed with the challenge and the result is cut into frames of at
// most FRAME_MAX bytes. The do-while loops give an empty body one record or frame.
int send_message(rem_conn* c, const uint8_t* body, size_t length) {
  std::vector<uint8_t> wire;
  try {
    if (c->negotiated) {
      size_t done = 0;
      do {
        size_t piece = length - done < STRENC_MAX_RECORD ? length - done : size_t{STRENC_MAX_RECORD};
        size_t at = wire.size();
        wire.resize(at + codec_record_size(piece));
        codec_record_encode(body + done, piece, c->write_stream, wire.data() + at);
        done += piece;
      } while (done < length);
    } else {
      std::vector<uint8_t> message(CHECKSUM_HEADER + length);
      std::memcpy(message.data() + CHECKSUM_HEADER, body, length);
      codec_seal(message.data(), message.size(), c->challenge);
      // Above one frame, the message continues in further frames.
      size_t done = 0;
      do {
        size_t piece =
            message.size() - done < FRAME_MAX ? message.size() - done : size_t{FRAME_MAX};
        size_t at = wire.size();
        wire.resize(at + codec_frame_size(piece));
        codec_frame_encode(message.data() + done, piece, &c->write_ks, wire.data() + at);
        done += piece;
      } while (done < message.size());
      // Only the plaintext copy is wiped; the encoded wire bytes are not.
      secure_wipe(message.data(), message.size());
    }
  } catch (const std::bad_alloc&) {
    msglog("701 FATAL: can't allocate memory");
    errno = ENOMEM;
    return -1;
  }
  return write_all(c, wire.data(), wire.size());
}

}  // namespace

int chan_send(rem_conn* c, const uint8_t* body, size_t length) {
  if (usable(c) != 0) return -1;
  return send_message(c, body, length);
}

int chan_send_last(rem_conn* c, const uint8_t* body, size_t length) {
  // A last message may still go out after an invalid reply or a timeout, but not after a closed,
  // cancelled, shut-down or transport fault.
  rem_fault f = static_cast<rem_fault>(c->fault.load());
  if (f != rem_fault::none && f != rem_fault::invalid_reply && f != rem_fault::timed_out) {
    errno = fault_errno_of(c);
    return -1;
  }
  if (cancelled(c->cancel)) return chan_break(c, rem_fault::cancelled, ECANCELED);
  uint64_t soon = deadline_after(1);
  uint64_t request = deadline_after(c->request_timeout);
  // The send gets at most one second; with a request_timeout of 362 it gets 1 s, and with 0 its
  // deadline is now.
  c->deadline_ms = request < soon ? request : soon;
  // write_all records a failure as the fault; the first fault still counts.
  return send_message(c, body, length);
}

int chan_end_reply(rem_conn* c) {
  // Marks the channel so that the next chan_begin checks for bytes that arrive between requests.
  c->idle_between = true;
  if (c->in_length == 0) return 0;
  msglog("401 Internal error: %zu bytes on connection fd=%d beyond the reply", c->in_length, c->fd);
  return chan_break(c, rem_fault::invalid_reply, EPROTO);
}

int chan_send_plain(rem_conn* c, const uint8_t* data, size_t length) {
  if (usable(c) != 0) return -1;
  return write_all(c, data, length);
}

// Bytes already buffered are decoded before anything more is read, so a message that arrived with
// the previous read is returned without waiting. Returns 1 with a message, 0 when the peer closed,
// and -1 with errno.
int chan_recv(rem_conn* c, uint8_t* message, size_t* length) {
  if (usable(c) != 0) return -1;
  for (;;) {
    size_t consumed = 0;
    codec_fault fault;
    codec_outcome o =
        c->negotiated
            ? codec_record_decode(c->in, c->in_length, c->read_stream, message, length, &consumed,
                                  &fault)
            : codec_frame_decode(c->in, c->in_length, &c->read_ks, message, length, &consumed,
                                 &fault);
    if (o == codec_outcome::complete) {
      consume(c, consumed);
      return 1;
    }
    if (o == codec_outcome::malformed) {
      msglog("401 Internal error: invalid data on connection fd=%d (%s)", c->fd,
             codec_fault_text(fault));
      // The errno tells the two decoders apart: EMSGSIZE for a bad stream record, EPROTO for a bad
      // frame.
      return chan_break(c, rem_fault::invalid_reply, c->negotiated ? EMSGSIZE : EPROTO);
    }
    int r = fill(c);
    if (r <= 0) return r;
  }
}

// Takes one raw byte from the buffer without decoding it; 0 when the peer closed.
int chan_recv_byte(rem_conn* c, uint8_t* byte) {
  if (usable(c) != 0) return -1;
  if (c->in_length == 0) {
    int r = fill(c);
    if (r <= 0) return r;
  }
  *byte = c->in[0];
  consume(c, 1);
  return 1;
}

int chan_frame_header_valid(rem_conn* c) {
  if (usable(c) != 0) return -1;
  while (c->in_length < FRAME_HEADER) {
    int r = fill(c);
    // -2 tells the caller the peer closed, apart from -1 for other failures.
    if (r == 0) return -2;
    if (r < 0) return -1;
  }
  uint8_t scratch[FRAME_MAX];
  size_t n = 0, consumed = 0;
  codec_fault fault;
  // Only the header bytes are passed, so any outcome other than malformed, such as one waiting for
  // the rest of the frame, counts as a valid header.
  codec_outcome o = codec_frame_decode(c->in, FRAME_HEADER, &c->read_ks, scratch, &n, &consumed,
                                       &fault);
  if (o != codec_outcome::malformed) return 1;
  // A bad header is dropped from the buffer, so the next decode starts on the bytes after it.
  consume(c, FRAME_HEADER);
  return 0;
}
