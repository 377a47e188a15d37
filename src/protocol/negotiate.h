// Seam of negotiated mode: what the connection and framing code call when a
// server asks for key negotiation instead of a password challenge.
#pragma once

#include <cstddef>

struct rem_conn;

// Runs the negotiation after the server's marker (the selector byte comes
// next on the stream) and sets up the block's stream contexts and its
// negotiated flag.  0, or -1 with errno set; the caller closes the
// connection on failure.
int negotiate(rem_conn* c, const char* password);

// Releases the block's stream contexts (absent ones are skipped).
void release_stream_contexts(rem_conn* c);

// Timed stream write and read of a negotiated connection, bounded by the
// network time-out.  Write: the number of bytes written, or -1.  Read: the
// number of bytes delivered (0 when the peer closed), or -1.
int stream_write_timed(rem_conn* c, const void* data, size_t length);
int stream_read_timed(rem_conn* c, void* area, size_t length);
