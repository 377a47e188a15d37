// Connection set-up and release.
//
// On the wire after the TCP connect, the server speaks first:
//   password mode:   one frame holding the 44-byte challenge message
//   negotiated mode: 4 bytes that are no valid frame length (or a challenge
//                    with retval -2), then
//     1 byte   selector: 'D' DES, 'R' RC2/40; '3' and 'd' are refused
//     then the negotiation messages, server first, as plain bytes
//     then records in both directions
#include "protocol/handshake.h"

#include <cerrno>
#include <cstring>

#include "protocol/channel.h"
#include "protocol/remote.h"
#include "security/ct.h"
#include "security/keyex.h"
#include "security/string2key.h"
#include "security/strenc.h"
#include "security/strenc_support.h"
#include "support/msglog.h"
#include "support/platform/net.h"
#include "support/platform/stream.h"

namespace {

const int kPasswordCut = 64;  // characters of the password that make the key
const unsigned kExchangeBuffer = 512;

const char kNegotiationFailure[] = "343 writemarl Warning: Key negotiation failure -- ";

void negotiation_warning(const char* why) {
  int saved = errno;
  msglog("%s%s", kNegotiationFailure, why);
  errno = saved;
}

// The exchanges as responder: each incoming message is fed to the
// negotiation byte by byte, so that whatever follows the last one stays
// with the channel.  0 when the negotiation completed, -1 with errno.
//
// A firewall refuses the password by closing the connection when this
// side's proof fails its check, so a close with nothing of the answer
// received after our message is a refusal; a close at any other point is a
// lost connection.
int exchange(rem_conn* c, KeyContext* kx) {
  uint8_t buffer[kExchangeBuffer];
  bool answered = false;  // this side has sent a message
  for (;;) {
    int status = 2;
    size_t got = 0;  // bytes of the incoming message
    while (status >= 2) {
      uint8_t byte;
      int r = chan_recv_byte(c, &byte);
      if (r == 0 && answered && got == 0) {
        negotiation_warning("probably incorrect password.");
        // The channel counted the close; the refusal is what it means.
        c->fault = static_cast<int>(rem_fault::rejected);
        c->fault_errno = EACCES;
        errno = EACCES;
        return -1;
      }
      if (r == 0) {
        negotiation_warning("failed to receive data.");
        errno = EPIPE;
        return -1;
      }
      if (r < 0) {
        negotiation_warning(errno == ETIMEDOUT ? "timed out waiting for data."
                                               : "failed to receive data.");
        return -1;
      }
      ++got;
      status = keyex_process(kx, &byte, 1);
    }
    if (status < 0) {
      negotiation_warning("probably incorrect password.");
      return chan_break(c, rem_fault::rejected, EACCES);
    }
    if (status == 0) return 0;
    unsigned length = sizeof buffer;
    status = keyex_produce(kx, buffer, &length);
    if (status < 0) {
      negotiation_warning("probably incorrect password.");
      return chan_break(c, rem_fault::rejected, EACCES);
    }
    int sent = chan_send_plain(c, buffer, length);
    secure_wipe(buffer, sizeof buffer);
    if (sent != 0) {
      negotiation_warning("failed to send data.");
      return -1;
    }
    answered = true;
    if (status == 0) return 0;
  }
}

int fail_connect(rem_conn* c, rem_fault* why) {
  int saved = errno;
  if (why) *why = static_cast<rem_fault>(c->fault.load());
  conn_close(c->fd);
  errno = saved;
  return -1;
}

}  // namespace

int rx_rem_challenge(const char* password, rem_conn* c) {
  char copy[kPasswordCut + 1] = {};
  size_t n = strnlen(password, kPasswordCut);
  std::memcpy(copy, password, n);
  uint8_t key[8];
  string2key(copy, key);
  des_set_key(key, &c->write_ks);
  des_set_key(key, &c->read_ks);
  secure_wipe(copy, sizeof copy);
  secure_wipe(key, sizeof key);

  int valid = chan_frame_header_valid(c);
  if (valid == 0) return -2;
  if (valid == -2) {
    // Closed before anything came: a server that takes no connections from
    // us.  Closed within the header: a lost connection.
    errno = c->received == 0 ? EACCES : EPIPE;
    return -1;
  }
  if (valid < 0) return -1;
  uint8_t msg[FRAME_MAX];
  size_t got = 0;
  int r = chan_recv(c, msg, &got);
  if (r <= 0) return -1;
  codec_challenge challenge;
  codec_fault fault;
  if (codec_challenge_decode(msg, got, &challenge, &fault) != codec_outcome::complete) {
    if (fault == codec_fault::challenge_length) {
      msglog("401 Internal error: short packet - %zu bytes (rx_rem_challenge)", got);
      return chan_break(c, rem_fault::invalid_reply, EINVAL);
    }
    // What a wrong password looks like: the frame decrypts to other bytes.
    msglog("510 Management - Incorrect Data Checksum");
    return chan_break(c, rem_fault::rejected, EACCES);
  }
  std::memcpy(c->challenge, challenge.challenge, 4);
  int err = wire_errno(challenge.errval);
  if (challenge.retval < 0 && challenge.retval != -2) {
    // A refusal without a reason is still a refusal.
    chan_break(c, rem_fault::rejected, err != 0 ? err : EACCES);
  }
  errno = challenge.retval < 0 && challenge.retval != -2 ? c->fault_errno.load() : err;
  return challenge.retval;
}

int negotiate(rem_conn* c, const char* password) {
  uint8_t selector = 0;
  int r = chan_recv_byte(c, &selector);
  if (r <= 0) {
    if (r == 0) errno = EPIPE;
    return -1;
  }

  KeyContext* kx = nullptr;
  if (keyex_init(&kx, password) < 0) {
    msglog("%sfailed to initialize key context.", kNegotiationFailure);
    errno = ENOENT;
    return -1;
  }
  uint8_t material[kExchangeBuffer];
  unsigned length = 0;
  r = exchange(c, kx);
  if (r == 0) {
    length = sizeof material;
    if (keyex_get_keying_material(kx, material, &length) < 0) {
      msglog("%sfailed to get keying material.", kNegotiationFailure);
      errno = ENOENT;
      r = -1;
    }
  }
  int saved = errno;
  keyex_free(&kx);
  errno = saved;
  if (r < 0) {
    secure_wipe(material, sizeof material);
    return -1;
  }

  // This side spoke second in the negotiation: it sends with the first
  // context and receives with the second.
  char cipher[33] = {};
  r = strenc_setup(&c->write_stream, &c->read_stream, material, length, selector, cipher,
                   &strenc_des);
  secure_wipe(material, sizeof material);
  if (r < 0) {
    strenc_free(&c->read_stream);
    strenc_free(&c->write_stream);
    errno = ENOEXEC;
    return -1;
  }
  c->negotiated = 1;
  c->protection = std::strcmp(cipher, strenc_rc2_40.name) == 0 ? rem_protection::rc2_40
                                                                : rem_protection::des;
  return 0;
}

int rem_connect(const char* host, unsigned short port, const char* password) {
  return rem_connect_with(host, port, password, nullptr);
}

namespace {

// The handshake on a registered block whose deadline is set.
int handshake(rem_conn* c, const char* password, rem_fault* why) {
  int result = rx_rem_challenge(password, c);
  if (result >= 0) {
    // Nothing may follow the challenge before the first request.
    c->idle_between = true;
    c->protection = rem_protection::password;
    if (c->in_length == 0) return c->fd;
    msglog("401 Internal error: %zu bytes after the challenge on connection fd=%d", c->in_length,
           c->fd);
    chan_break(c, rem_fault::invalid_reply, EPROTO);
    return fail_connect(c, why);
  }
  if (result == -2) result = negotiate(c, password);
  if (result >= 0) return c->fd;
  return fail_connect(c, why);
}

uint64_t connect_deadline(const rem_options* options) {
  reload_timeouts();
  int connect = options && options->connect_timeout > 0 ? options->connect_timeout
                                                        : connect_timeout_seconds();
  return deadline_after(connect);
}

}  // namespace

int rem_connect_with(const char* host, unsigned short port, const char* password,
                     const rem_options* options, rem_fault* why) {
  if (why) *why = rem_fault::none;
  if (host == nullptr || password == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const volatile int* cancel = options ? options->cancel : nullptr;
  // One deadline covers the TCP connect and the whole handshake.
  uint64_t deadline = connect_deadline(options);

  int fd = tcp_connect(host, port, deadline, cancel);
  if (fd < 0) {
    if (why && errno == ETIMEDOUT) *why = rem_fault::timed_out;
    if (why && errno == ECANCELED) *why = rem_fault::cancelled;
    return -1;
  }
  rem_conn* c = conn_open(fd, options);
  if (!c) {
    close_socket_logged(fd, __FILE__, __LINE__);
    errno = ENOMEM;
    return -1;
  }
  c->deadline_ms = deadline;
  return handshake(c, password, why);
}

int rem_connect_stream(const rem_stream* stream, const char* password, const rem_options* options,
                       rem_fault* why) {
  if (why) *why = rem_fault::none;
  if (stream == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const int rfd = stream->read_fd;
  const int wfd = stream->write_fd;
  // The stream is ours from here on: every way out closes it.
  auto give_up = [&](int err) {
    if (rfd >= 0) close_socket_logged(rfd, __FILE__, __LINE__);
    if (wfd >= 0 && wfd != rfd) close_socket_logged(wfd, __FILE__, __LINE__);
    if (stream->release) stream->release(stream->context);
    errno = err;
    return -1;
  };
  if (password == nullptr) return give_up(EFAULT);
  plat_fd_kind rkind, wkind;
  if (rfd < 0 || wfd < 0) errno = EBADF;
  if (rfd < 0 || wfd < 0 || plat_fd_kind_of(rfd, &rkind) != 0 || plat_fd_kind_of(wfd, &wkind) != 0) {
    int err = errno;
    msglog("401 Internal error: stream descriptors %d and %d cannot be used: %m", rfd, wfd);
    return give_up(err);
  }
  // Non-blocking, as our own sockets are: every wait is a poll within the
  // channel's deadline, on pipes as on sockets.
  if (plat_set_nonblocking(rfd, true) != 0 || plat_set_nonblocking(wfd, true) != 0)
    return give_up(errno);
  uint64_t deadline = connect_deadline(options);
  rem_conn* c = conn_open(rfd, options);
  if (!c) return give_up(ENOMEM);
  c->wfd = wfd;
  c->is_socket = rfd == wfd && rkind == plat_fd_kind::socket;
  c->release = stream->release;
  c->release_context = stream->context;
  c->deadline_ms = deadline;
  return handshake(c, password, why);
}

rem_protection rem_protection_of(int fd) {
  rem_conn* c = find_conn(fd);
  return c ? c->protection : rem_protection::none;
}

int rem_disc(int fd) {
  rem_conn* c = find_conn(fd);
  if (!c) {
    msglog("401 Internal error: rem_disc failed to find fd=%d -- list size is %d", fd, conn_count());
    errno = EBADF;
    return -1;
  }
  // Goodbye: the code letter alone; no reply follows.
  const uint8_t goodbye[1] = {'B'};
  if (chan_send_last(c, goodbye, sizeof goodbye) == 0) {
    conn_close(fd);
    return 0;
  }
  int saved = errno;
  msglog("450 Management of %s FAILED", "Quellan Firewall");
  conn_close(fd);
  errno = saved;
  return -1;
}

int rem_limit_wait(int fd, int milliseconds) {
  rem_conn* c = find_conn(fd);
  if (!c) {
    errno = EBADF;
    return -1;
  }
  chan_cap(c, milliseconds);
  return 0;
}

int rem_shutdown(int fd) {
  rem_conn* c = find_conn(fd);
  if (!c) {
    errno = EBADF;
    return -1;
  }
  chan_shutdown(c);
  return 0;
}

void rem_interrupt(int fd) {
  if (fd >= 0) plat_shutdown_socket(fd);
}

rem_fault rem_fault_of(int fd) {
  rem_conn* c = find_conn(fd);
  if (!c) return rem_fault::closed;
  return static_cast<rem_fault>(c->fault.load());
}
