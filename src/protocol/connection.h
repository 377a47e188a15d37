// Management connections: the connection block, the process-wide list of
// open blocks, the TCP connect and the password-mode challenge.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/framing.h"
#include "security/des.h"

// Encryption state of one direction of a negotiated connection; defined by
// the stream encryption module.
struct StreamContext;

// One open management connection.
struct rem_conn {
  rem_conn* next;
  int fd;
  uint8_t challenge[4];           // password mode: sent by the server
  uint8_t negotiated;             // set once keys were negotiated
  des_key_schedule read_ks;
  uint8_t read_iv[8];             // all zero, never changed
  des_key_schedule write_ks;
  uint8_t write_iv[8];            // all zero, never changed
  read_ahead* ahead;              // owned
  StreamContext* read_stream;     // owned, negotiated mode only
  StreamContext* write_stream;    // owned, negotiated mode only
};

// The block of a descriptor, or nullptr.
rem_conn* find_conn(int fd);
// Number of blocks on the list.
int conn_count();
// Unlinks and frees the block of fd and closes the socket.  0, or -1 with
// EBADF (and a message) when fd has no block; a failed close is logged and
// still returns 0.
int conn_close(int fd);

// Opens a connected, blocking TCP socket with the send and receive
// time-outs set; -1 with errno on failure.
int tcp_connect(const char* host, unsigned short port);
// A host text in dotted form: four parts of at most 255, each decimal,
// octal (leading 0) or hexadecimal (leading 0x), optionally followed by
// white space.  Stores the address in network byte order; true when valid.
bool parse_dotted_ipv4(const char* text, uint32_t* address);
// Whether the resolver's canonical name is acceptable: 1 to 255 characters
// of letters, digits, ".", "-", "_" and "/".
bool canonical_name_ok(const char* name);

// The password-mode challenge exchange: derives the keys into the block and
// reads the server's challenge.  Returns the server's retval (errno from
// errval), -2 when the server asks for key negotiation (or nothing valid
// came), -1 with errno on failure.
int rx_rem_challenge(const char* password, rem_conn* c);

// The process-wide time-outs in seconds, reread at every connect.
int connect_timeout_seconds();
int network_timeout_seconds();

// Closes a socket that has no block (or is leaving its block); a failure is
// logged with the call site.  errno is preserved.
void close_socket_logged(int fd, const char* file, int line);
