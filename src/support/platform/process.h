// Process services of the operating system.
#pragma once

#include <cstddef>

long plat_getpid();
// Whether a process with this id exists on this machine (one we may not
// signal still counts as existing).
bool plat_process_alive(long pid);

// The file name of the running program, without its directory: 0, or -1
// when it cannot be had.  At most size - 1 bytes and a zero byte.
int plat_program_name(char* buffer, size_t size);
