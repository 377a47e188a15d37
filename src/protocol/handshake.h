// Opening and closing management connections on top of the channel: the
// TCP connect, the password-mode challenge, the key negotiation with its
// traffic keys, and the goodbye.  The rem_connect, rem_connect_with,
// rem_disc, rem_shutdown, rem_interrupt and rem_fault_of of remote.h live
// here.
#pragma once

struct rem_conn;

// The password-mode challenge exchange: derives the keys into the block and
// reads the server's challenge.  Returns the server's retval (errno from
// errval), -2 when the server asks for key negotiation (a marker instead of
// a frame, or a retval of -2; the selector byte comes next), -1 with errno
// on failure.
int rx_rem_challenge(const char* password, rem_conn* c);

// Runs the key negotiation after the server's marker (the selector byte
// comes next on the stream) and sets up the block's stream contexts and its
// negotiated flag.  0, or -1 with errno set; the caller closes the
// connection on failure.
int negotiate(rem_conn* c, const char* password);
