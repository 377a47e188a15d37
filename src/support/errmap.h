// Error translations: system error codes to C error numbers, and the texts
// of errno values and socket error codes.  Pure functions.
#pragma once

#include <cstddef>

// A system error code below 10000 mapped to a C error number by the table
// (with its range rules); used by a Windows build and by the tests.
int errmap_system_error(unsigned long code);

// A socket error code (10000 or more) as the C error number of the same
// meaning on this platform (10054 -> ECONNRESET, 10060 -> ETIMEDOUT, ...);
// a code with no such number is returned unchanged, so that its socket
// error text still applies.
int errmap_socket_error(int code);

// Sets errno the library's way: a code of 10000 or more (a socket error) is
// stored unchanged, a smaller one goes through errmap_system_error.
void errmap_set_errno(unsigned long code);

// The fixed text of a socket error code, or "Unknown error: <code>" written
// into the caller's buffer.
const char* socket_error_text(int code, char* buffer, size_t size);

// The text of an errno value: the C library's below 10000, the socket error
// text from 10000 on, "Error <n>" below 1.
const char* errno_text(int err, char* buffer, size_t size);
