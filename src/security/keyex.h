// Password-authenticated key negotiation: a Diffie-Hellman exchange with
// generator 2 over the process-wide negotiation modulus, in which the first
// message's public value is masked by adding the password, and each side
// proves knowledge of the shared secret with 20 bytes of it.  Without the
// right password the two shared secrets differ and the first proof fails.
//
// One context type serves both roles: the first call on a fresh context
// decides (produce: initiator, process: responder).  The module does no
// input or output of its own; the caller moves the bytes.
//
// Messages (L = modulus length in bytes; numbers big-endian, L bytes with
// leading zeros; "K bytes a..b" counts from the least-significant end and is
// written most significant first):
//   1. initiator -> responder, L + 1:  0x0A | M = (2^x + P) mod p
//   2. responder -> initiator, L + 20: B = 2^y mod p | K bytes 0..19
//   3. initiator -> responder, 20:     K bytes 20..39
// where P is the password read as a big-endian number and K = 2^(2xy) mod p.
// Keying material: K bytes 40.. (at most L - 60 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/bignum.h"

enum {
  KEYEX_START = 0,               // fresh context
  KEYEX_RESPONDER_READY = 1,     // responder unmasked message 1; must produce
  KEYEX_INITIATOR_SENT = 2,      // initiator sent message 1; awaits message 2
  KEYEX_INITIATOR_VERIFIED = 3,  // initiator checked message 2; must produce
  KEYEX_RESPONDER_SENT = 4,      // responder sent message 2; awaits message 3
  KEYEX_DONE = 5,                // keying material may be read
  KEYEX_FAILED = 6,              // terminal
};

enum { KEYEX_GATHER_SIZE = 160 };

struct KeyContext {
  uint32_t state;
  BigNum secret;          // this side's exponent, doubled once its value is out
  BigNum peer;            // the peer's public value
  BigNum shared;          // K
  const BigNum* modulus;  // the process-wide negotiation modulus
  uint32_t received;      // bytes gathered for the message being received
  uint8_t buffer[KEYEX_GATHER_SIZE];
  char* password;  // owned copy, zero-terminated
  size_t password_len;
};

// Allocates a context in KEYEX_START with a copy of the whole password.  The
// first call in the process loads the modulus (once, even when several
// threads call at the same time).  0, or -1 with errno (ENOMEM, EINVAL).
int keyex_init(KeyContext** ctx, const char* password);

// Writes the next outgoing message; *capacity is the room in, the message
// length out.  The room must hold bits(p) + 256 bits (160 bytes), else -1
// with nothing changed.  1: a reply is expected; 0: the negotiation is
// complete; -1: failure (KEYEX_FAILED).
int keyex_produce(KeyContext* ctx, uint8_t* buffer, unsigned* capacity);

// Gathers received bytes and acts on a complete message.  2: more bytes are
// needed; 1: accepted, produce next; 0: accepted, negotiation complete;
// -1: failure (a wrong password shows as this).  A negative length, or
// more than 160 bytes gathered at once, is refused with -1 and no change.
int keyex_process(KeyContext* ctx, const uint8_t* data, int len);

// In KEYEX_DONE only: clips *len to L - 60 and writes that many bytes of
// keying material.  0, or -1 in any other state.
int keyex_get_keying_material(KeyContext* ctx, uint8_t* buffer, unsigned* len);

// Wipes the whole context, the password copy included, releases it and
// clears the reference.  A null reference or context is allowed.
void keyex_free(KeyContext** ctx);

// Waits for the descriptor to become readable for at most `seconds`:
// above 0 readable, 0 expired, below 0 error.
int wait_for_it(int fd, int seconds);
