// The remote management protocol client as the api layer sees it:
// connections to a firewall's management services and the request
// catalogue.  Plain functions; each returns -1 with errno set on failure and
// never throws.  A reply that fails any check (frame, length, checksum,
// challenge echo, MAC, reply layout, or bytes beyond the one reply) breaks
// its connection: the request and every later one fail, and rem_fault_of
// says why.
#pragma once

#include <sys/stat.h>

// What one connection is bound by.
struct rem_options {
  int connect_timeout;  // seconds for the TCP connect and the whole handshake
  int request_timeout;  // seconds for one request and its reply
  // When not null: a flag the owner sets (from any thread or a signal
  // handler) to make every wait on the connection end with ECANCELED.  It
  // must outlive the connection.
  const volatile int* cancel;
};

// Why a connection can no longer be used.
enum class rem_fault {
  none,
  timed_out,      // a reply or the handshake did not come in time
  closed,         // the peer closed the connection
  transport,      // a send or receive failed
  invalid_reply,  // bytes that do not decode, a failed check, a desync
  cancelled,      // the owner's cancel flag was set
  shut_down,      // rem_shutdown
  rejected,       // the handshake: the firewall refused the password
};

// How a connection's traffic is protected, as its handshake settled it.
enum class rem_protection {
  none,      // no handshake completed
  password,  // password mode: DES frames under the password's key, MD5 checksum
  des,       // negotiated keys, DES records with a truncated HMAC-MD5
  rc2_40,    // negotiated keys, RC2 with a 40-bit key, truncated HMAC-MD5
};

// A stream to a management service that the caller opened: a connected
// socket (both descriptors the same), or a pair of descriptors, one read
// and one written (such as a proxy process's standard output and input).
struct rem_stream {
  int read_fd;
  int write_fd;
  // When not null: called once, after the connection's descriptors were
  // closed (to reap a proxy process, say).
  void (*release)(void* context);
  void* context;
};

// Opens a management connection: TCP connect, then the challenge exchange in
// password mode, or the key negotiation when the server asks for it.  The
// host is a dotted IPv4 address, an IPv6 address in numbers (with or without
// brackets) or a name; a name's addresses, IPv6 and IPv4, are tried in the
// resolver's order until one answers within the connect time-out.
// Returns the connection descriptor (0 or more) or -1.  The time-outs are
// the configured ones (qmgmt.connect_timeout, qmgmt.timeout).
int rem_connect(const char* host, unsigned short port, const char* password);
// The same with the connection's own time-outs (0 or less: the configured
// one) and cancel flag; null options are the defaults.  On failure, *why
// (when not null) tells what ended the attempt: rejected only when the
// firewall refused the password (a challenge that fails its digest, a
// refusal in the challenge, a failed negotiation check, or a close right
// after this side's proof, which is how a firewall refuses it), closed for a
// connection that ended otherwise, timed_out, cancelled, invalid_reply for
// bytes that cannot be a handshake, none when the failure was local.
int rem_connect_with(const char* host, unsigned short port, const char* password,
                     const rem_options* options, rem_fault* why = nullptr);
// The same handshake on a stream that the caller opened instead of a TCP
// connect of its own.  The connection owns the stream from the call on: its
// descriptors are closed (and its release hook called) by rem_disc, or at
// once on any failure, this call's own included.  Waits are polls on the
// descriptors, so time-outs (ETIMEDOUT), cancellation and the faults behave
// as on TCP; a pair of pipes cannot be shut down, so rem_shutdown and
// rem_interrupt end its waits through the cancel flag and a cap instead,
// within 100 ms.  Returns the connection descriptor (the read descriptor)
// or -1; EBADF for a descriptor that is not open.
int rem_connect_stream(const rem_stream* stream, const char* password, const rem_options* options,
                       rem_fault* why = nullptr);
// The protection of a connection; rem_protection::none for an unknown one.
rem_protection rem_protection_of(int fd);
// Sends the goodbye request and releases the connection; 0 or -1.  On a
// broken connection nothing is sent: the connection is released and the
// result is -1 with the errno of its fault.
int rem_disc(int fd);

// Bounds every wait on the connection, those under way included, to end
// within `milliseconds` from now (ETIMEDOUT), so that a caller can close a
// connection in bounded time whatever the peer does.  0, or -1 with EBADF.
int rem_limit_wait(int fd, int milliseconds);
// Shuts the connection's socket down without releasing it: a request
// waiting on it returns at once, and later ones fail.  0, or -1 with EBADF.
int rem_shutdown(int fd);
// The same for a bare descriptor number, with nothing but the shutdown
// call: safe in a signal handler.  The caller must know that fd is still
// one of its connections.  A stream of pipes is not shut down: the owner's
// cancel flag ends its waits.
void rem_interrupt(int fd);
// The fault of a connection, rem_fault::none while it is usable; -1 with
// EBADF for an unknown descriptor is reported as rem_fault::closed.
rem_fault rem_fault_of(int fd);

// Local open flags the file object passes to rem_open; rem_open translates
// them to wire bits.  The same values on every platform.
enum {
  REM_O_RDONLY = 0x0000,
  REM_O_WRONLY = 0x0001,
  REM_O_RDWR = 0x0002,
  REM_O_APPEND = 0x0008,
  REM_O_CREAT = 0x0100,
  REM_O_TRUNC = 0x0200,
  REM_O_BINARY = 0x8000,
};

// Buffer sizes of the information requests.
enum {
  REM_HOSTADDR_SIZE = 16,
  REM_HOSTNAME_SIZE = 257,
  REM_SYSDESC_SIZE = 4096,  // the area must hold 4097 bytes
};

// The largest count of one read request: its data reply (retval and errval,
// 24 bytes, plus the data; in password mode behind the 20-byte checksum
// header) must fit one frame of 16384 message bytes: 16384 - 20 - 24.
// Negotiated mode is held to the same count: the firewall's service builds
// its replies for the password-mode frame.
enum { REM_READ_MAX = 16340 };
// The largest count of one write request on this connection: the request
// (code letter, 12-byte count, data) must fit one message of 16384 bytes,
// behind the 20-byte checksum header in password mode (16384 - 20 - 13 =
// 16351), alone in one record in negotiated mode (16384 - 13 = 16371).
// -1 with EBADF for an unknown descriptor.
int rem_write_max(int fd);

int rem_open(int fd, const char* name, int flags, int mode);
int rem_close(int fd);
int rem_read(int fd, void* area, int count);
int rem_write(int fd, const void* data, int count);
int rem_stat(int fd, const char* name, struct stat* status);
long rem_lseek(int fd, long offset, int whence);
int rem_gwstart(int fd);
int rem_system(int fd, const char* command);
int rem_ping(int fd);
int rem_hostaddr(int fd, char* area);
int rem_hostname(int fd, char* area);
int rem_sysdesc(int fd, char* area);
