// Child processes that carry a connection's bytes: a proxy command, or the
// system's ssh forwarding to a firewall.
#pragma once

// Starts the program argv[0] (looked up in PATH when it has no "/") with
// the arguments argv (ending in a null pointer).  Its standard input and
// standard output are one end of a new socket pair, its standard error is
// this process's (so that its prompts and errors stay visible); the other
// end of the pair comes back in *fd (close-on-exec, blocking) and the
// process id in *pid.  0, or -1 with errno (ENOENT when the program cannot
// be found, EACCES when it cannot be run).
int plat_spawn_connected(const char* const argv[], int* fd, long* pid);

// Waits up to wait_ms milliseconds (0: just looks) for the child to end and
// reaps it.  1 when it has ended (*status: its exit status, or 128 plus the
// number of the signal that ended it), 0 when it still runs, -1 with errno
// (ECHILD: not a child of this process, or reaped already).
int plat_child_wait(long pid, int wait_ms, int* status);

// Asks the child to end (SIGTERM), or ends it (SIGKILL) when `force`.
// 0 or -1 with errno.
int plat_child_signal(long pid, bool force);
