// Process services of the operating system.
#pragma once

long plat_getpid();
// Whether a process with this id exists on this machine (one we may not
// signal still counts as existing).
bool plat_process_alive(long pid);
