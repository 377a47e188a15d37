// The channel of a management connection: the connection record, the
// process-wide list of open records, the TCP connect, and the reading and
// writing of whole messages through the codec within deadlines.  This is
// the only code of the client that touches a connection's socket.  A
// connection's stream is a socket of its own TCP connect, or what a caller
// handed over: a connected socket, or a pair of descriptors (one read, one
// written, as the pipes of a proxy process); every wait is a poll on them,
// so time-outs, cancellation and faults are the same on either.
//
// A channel that met a fault (a time-out, a close by the peer, a failed
// send or receive, bytes that do not decode, a reply that fails its checks,
// a cancellation) stays broken: every later use fails at once with the
// errno of the first fault, because after it the next bytes on the stream
// can no longer be matched to the request that reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/codec.h"
#include "protocol/remote.h"
#include "security/des.h"
#include "support/platform/net.h"

struct StreamContext;

// One open management connection.
struct rem_conn {
  rem_conn* next;
  int fd;                         // read from; the connection descriptor
  int wfd;                        // written to; fd itself for a socket
  bool is_socket;                 // fd is a socket (send, recv, shutdown)
  rem_protection protection;      // set by the handshake
  void (*release)(void*);         // the owner's hook after the close, or null
  void* release_context;
  uint8_t challenge[4];           // password mode: sent by the server
  uint8_t negotiated;             // set once keys were negotiated
  des_key_schedule read_ks;
  uint8_t read_iv[8];             // all zero, never changed
  des_key_schedule write_ks;
  uint8_t write_iv[8];            // all zero, never changed
  StreamContext* read_stream;     // owned, negotiated mode only
  StreamContext* write_stream;    // owned, negotiated mode only
  int connect_timeout;            // seconds: TCP connect and the whole handshake
  int request_timeout;            // seconds: one request and its reply
  const volatile int* cancel;     // the owner's cancel flag, or null
  uint64_t deadline_ms;           // of the operation under way, monotonic clock
  std::atomic<uint64_t> cap_ms;   // when set, no wait goes beyond it
  bool idle_between;              // nothing may arrive before the next request
  std::atomic<int> fault;         // rem_fault; none while the channel is usable
  std::atomic<int> fault_errno;   // errno of the first fault
  uint64_t received;               // bytes received so far
  size_t in_length;               // received bytes not yet decoded
  uint8_t in[RECORD_WIRE_MAX];
};

// --- The connection list

// The block of a descriptor, or nullptr.
rem_conn* find_conn(int fd);
// Number of blocks on the list.
int conn_count();
// A new zeroed block for a connected socket with the time-outs and the
// cancel flag of `options` (null: the defaults), pushed on the list; null
// with errno ENOMEM (and a message) when it cannot be had.
rem_conn* conn_open(int fd, const rem_options* options);
// Unlinks and frees the block of fd, closes its descriptors (fd, and wfd
// when it differs) and then calls its release hook.  0, or -1 with EBADF
// (and a message) when fd has no block; a failed close is logged and still
// returns 0.
int conn_close(int fd);

// --- Time-outs

// Rereads qmgmt.connect_timeout and qmgmt.timeout into the process-wide
// defaults.
void reload_timeouts();
// The process-wide defaults in seconds, as last read.
int connect_timeout_seconds();
int network_timeout_seconds();
// A deadline `seconds` from now on the monotonic clock.
uint64_t deadline_after(int seconds);

// --- Connecting

// Opens a connected TCP socket in non-blocking mode; the connect ends by
// `deadline` (monotonic milliseconds) or when *cancel becomes non-zero.
// -1 with errno on failure (ETIMEDOUT, ECANCELED, EFAULT for a host that
// does not resolve, the connect's own error).
// The host is a dotted IPv4 address, an IPv6 address in numbers (with or
// without brackets), or a name; a name's addresses of both families are
// tried in the resolver's order until one answers.
int tcp_connect(const char* host, unsigned short port, uint64_t deadline,
                const volatile int* cancel);
// The most addresses of one name that are tried.
constexpr size_t kMaxHostAddresses = 16;
// Connects to the first of `addresses` that answers, in order, each given
// an equal share of the time left; -1 with the last attempt's errno.
int tcp_connect_any(const plat_addr* addresses, size_t count, unsigned short port,
                    uint64_t deadline, const volatile int* cancel);
// A host text that is an address in numbers: dotted IPv4 (below), or IPv6
// as "2001:db8::1", "[2001:db8::1]" or with a zone ("fe80::1%eth0").
bool parse_host_address(const char* text, plat_addr* address);
// A host text in dotted form: four parts of at most 255, each decimal,
// octal (leading 0) or hexadecimal (leading 0x), optionally followed by
// white space.  Stores the address in network byte order; true when valid.
bool parse_dotted_ipv4(const char* text, uint32_t* address);
// Whether the resolver's canonical name is acceptable: 1 to 255 characters
// of letters, digits, ".", "-", "_" and "/".
bool canonical_name_ok(const char* name);
// Closes a socket that has no block (or is leaving its block); a failure is
// logged with the call site.  errno is preserved.
void close_socket_logged(int fd, const char* file, int line);

// --- Using a channel

// Starts a request: fails at once (-1, errno of the fault) on a broken or
// cancelled channel, and breaks the channel when bytes arrived that no
// request asked for (EPROTO) or the peer has closed (EPIPE).  Otherwise
// sets the deadline to the request time-out and returns 0.  Bytes that
// followed the key negotiation in its last segment are not checked: they
// are the first reply's.
int chan_begin(rem_conn* c);
// Marks the end of a reply: from now on nothing may arrive before the next
// request.  Fails (EPROTO, the channel broken) when bytes beyond the one
// reply were received with it.
int chan_end_reply(rem_conn* c);

// Sends one message body in the channel's mode: password mode puts the
// checksum header in front and frames it; negotiated mode sends records.
// 0, or -1 with errno (the channel is broken then).
int chan_send(rem_conn* c, const uint8_t* body, size_t length);
// The goodbye's send: also on a channel broken only by what it received
// or by a time-out, with a deadline of at most one second.  0 or -1.
int chan_send_last(rem_conn* c, const uint8_t* body, size_t length);
// Sends plain bytes, as the key negotiation's messages travel.  0 or -1.
int chan_send_plain(rem_conn* c, const uint8_t* data, size_t length);

// Receives the next whole frame (password mode: the decrypted message,
// checksum header included) or record (negotiated mode: the body) into
// `message` (room for FRAME_MAX bytes).  1 with *length set; 0 when the
// peer closed first (the channel is broken, errno EPIPE); -1 with errno
// (ETIMEDOUT, ECANCELED, EPROTO for a frame header out of range, EMSGSIZE
// for a record whose length or MAC is invalid, a receive error).
int chan_recv(rem_conn* c, uint8_t* message, size_t* length);

// The next received byte, as the key negotiation reads its messages: 1 with
// *byte set, 0 when the peer closed first, -1 with errno.  Bytes that follow
// stay for the record layer.
int chan_recv_byte(rem_conn* c, uint8_t* byte);
// Whether the first four received bytes are a valid frame header; receives
// them first if needed.  1 valid, 0 not (they are dropped then), -1 with
// errno, -2 when the peer closed before four bytes came.
int chan_frame_header_valid(rem_conn* c);

// Marks the channel broken with this fault and errno (the first fault
// counts) and returns -1 with errno set to the first fault's errno.
int chan_break(rem_conn* c, rem_fault fault, int err);
// From now on no wait on the channel, those under way included, goes
// beyond `milliseconds` from now.
void chan_cap(rem_conn* c, int milliseconds);
// Ends both directions of the socket, so that any wait on it returns, and
// marks the channel shut down.  A pair of pipes cannot be shut down: every
// wait on it is cut short instead (it ends within one wait slice, 100 ms).
// The block stays registered.
void chan_shutdown(rem_conn* c);
