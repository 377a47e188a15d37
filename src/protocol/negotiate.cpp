// Negotiated mode of a management connection: after the server's marker,
// the selector byte, the key negotiation as responder, the traffic keys, and
// the timed stream read and write every later message goes through.
//
// On the wire after the marker (4 bytes that are no valid frame length):
//   1 byte   selector: 'D' DES, 'R' RC2/40; '3' and 'd' are refused
//   then the negotiation messages, server first, as plain bytes
//   then records of the stream encryption in both directions
#include "protocol/negotiate.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "protocol/connection.h"
#include "security/ct.h"
#include "security/keyex.h"
#include "security/strenc.h"
#include "security/strenc_support.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/platform/net.h"

namespace {

const int kNegotiationWait = 60;  // seconds for the selector and each message
const unsigned kExchangeBuffer = 512;

// Receives one byte: the cipher selector.  A failure leaves errno as the
// last socket error left it: after a silent server's challenge read that is
// the time-out, whether the wait now expires or the server finally closes.
int read_selector(int fd, uint8_t* selector) {
  int w = wait_for_it(fd, kNegotiationWait);
  if (w == 0) {
    if (errno == 0) errno = ETIMEDOUT;
    return -1;
  }
  if (w < 0) return -1;
  for (;;) {
    ssize_t n = plat_recv(fd, selector, 1);
    if (n == 1) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && errno == 0) errno = ECONNRESET;
    return -1;
  }
}

// The exchanges as responder.  Returns 0 when the negotiation completed,
// -1 with errno set otherwise.
int exchange(int fd, KeyContext* kx, uint8_t* buffer) {
  for (;;) {
    int status = -1;
    bool timed_out = wait_for_it(fd, kNegotiationWait) <= 0;
    while (!timed_out) {
      ssize_t n = plat_recv(fd, buffer, kExchangeBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        msglog("343 writemarl Warning: Key negotiation failure -- failed to receive data.");
        break;
      }
      if (n > 0) {
        status = keyex_process(kx, buffer, static_cast<int>(n));
      } else if (status >= 2) {
        // The server closed in the middle of a message: the socket stays
        // readable and every receive gives nothing, so waiting on is futile.
        status = -1;
      }
      if (status < 0) {
        msglog("343 writemarl Warning: Key negotiation failure -- probably incorrect password.");
        errno = EACCES;
      }
      if (status <= 1) break;
      timed_out = wait_for_it(fd, kNegotiationWait) <= 0;
    }
    if (timed_out) {
      msglog("343 writemarl Warning: Key negotiation failure -- timed out waiting for data.");
      if (errno == 0) errno = ETIMEDOUT;
    }
    // Only a complete message asks for an answer: a message still
    // incomplete when the receive failed or the wait expired ends the
    // negotiation instead of being answered.
    if (status != 1) return status == 0 ? 0 : -1;
    unsigned length = kExchangeBuffer;
    status = keyex_produce(kx, buffer, &length);
    if (status < 0) {
      msglog("343 writemarl Warning: Key negotiation failure -- probably incorrect password.");
      errno = EACCES;
      return -1;
    }
    ssize_t sent = plat_send(fd, buffer, length);
    if (sent != static_cast<ssize_t>(length)) {
      if (sent >= 0) errno = EIO;
      msglog("343 writemarl Warning: Key negotiation failure -- failed to send data.");
      return -1;
    }
    if (status == 0) return 0;
  }
}

// Seconds left until the deadline, at least 0.
int seconds_left(time_t deadline) {
  time_t now = plat_now();
  return deadline > now ? static_cast<int>(deadline - now) : 0;
}

bool would_block() { return errno == EWOULDBLOCK || errno == EAGAIN; }

}  // namespace

int negotiate(rem_conn* c, const char* password) {
  uint8_t selector = 0;
  if (read_selector(c->fd, &selector) < 0) return -1;

  KeyContext* kx = nullptr;
  if (keyex_init(&kx, password) < 0) {
    msglog("343 writemarl Warning: Key negotiation failure -- failed to initialize key context.");
    errno = ENOENT;
    return -1;
  }
  uint8_t buffer[kExchangeBuffer];
  unsigned length = 0;
  int r = exchange(c->fd, kx, buffer);
  if (r == 0) {
    length = sizeof buffer;
    if (keyex_get_keying_material(kx, buffer, &length) < 0) {
      msglog("343 writemarl Warning: Key negotiation failure -- failed to get keying material.");
      errno = ENOENT;
      r = -1;
    }
  }
  int saved = errno;
  keyex_free(&kx);
  errno = saved;
  if (r < 0) {
    secure_wipe(buffer, sizeof buffer);
    return -1;
  }

  // This side spoke second in the negotiation: it sends with the first
  // context and receives with the second.
  r = strenc_setup(&c->write_stream, &c->read_stream, buffer, length, selector, nullptr,
                   &strenc_des);
  secure_wipe(buffer, sizeof buffer);
  if (r < 0) {
    release_stream_contexts(c);
    errno = ENOEXEC;
    return -1;
  }
  c->negotiated = 1;
  return 0;
}

void release_stream_contexts(rem_conn* c) {
  strenc_free(&c->read_stream);
  strenc_free(&c->write_stream);
}

int stream_write_timed(rem_conn* c, const void* data, size_t length) {
  const time_t deadline = plat_now() + network_timeout_seconds();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  for (;;) {
    ssize_t r = strenc_write(c->fd, p + done, length - done, c->write_stream);
    if (r == 0) return static_cast<int>(done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      if (done == length) return static_cast<int>(length);
    }
    if (!would_block()) break;
    int left = seconds_left(deadline);
    int w = left > 0 ? plat_wait_writable(c->fd, left * 1000) : 0;
    if (w == 0) errno = EWOULDBLOCK;
    if (w <= 0) break;
  }
  return done > 0 ? static_cast<int>(done) : -1;
}

int stream_read_timed(rem_conn* c, void* area, size_t length) {
  const time_t deadline = plat_now() + network_timeout_seconds();
  for (;;) {
    ssize_t r = strenc_read(c->fd, area, length, c->read_stream);
    if (r >= 0) return static_cast<int>(r);
    if (!would_block()) return -1;
    int left = seconds_left(deadline);
    int w = left > 0 ? plat_wait_readable(c->fd, left * 1000) : 0;
    if (w == 0) errno = EWOULDBLOCK;
    if (w <= 0) return -1;
  }
}
