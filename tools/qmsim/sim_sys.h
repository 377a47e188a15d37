// What the emulator asks of the operating system beyond the C and C++
// libraries and the library's platform layer: listening sockets, the files
// of its root, local time and the commands it runs.  sys_posix.cpp serves
// POSIX systems, sys_win.cpp Windows.  Paths are UTF-8 text on both; the
// functions return 0 or more, or -1 with errno set, unless they say
// otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qmsim {

// --- Sockets.  Connected sockets are closed, shut down, read and written
// through the platform layer (support/platform/net.h).

// Whether `address` is an IPv4 or IPv6 address in numbers ("127.0.0.1",
// "::1"; no brackets).
bool sim_is_address(const std::string& address);
// A listening TCP socket on `address` (as sim_is_address takes it) and
// `port` (0: one the system chooses), not inherited by the commands the
// emulator runs, and refusing a second listener on the same port.
int sim_listen(const std::string& address, uint16_t port);
// The port a socket is bound to.
int sim_local_port(int fd);
// A connection accepted on a listening socket, not inherited by commands.
int sim_accept(int listener);
// Ends both directions of a connection so that a thread waiting in a
// receive on it returns at once (a receive under way is also cancelled
// where shutting down alone does not end it, as on Windows).
void sim_wake_socket(int fd);
// Waits at most timeout_ms for either listening socket to have a connection
// waiting; ready[i] says which.  Above 0 some are ready, 0 none, -1 failed.
int sim_wait_listeners(const int fds[2], int timeout_ms, bool ready[2]);

// --- Paths and files.

// The path that `utf8` names, and the UTF-8 text of a path with "/" between
// its parts (the form every layout path of the emulator has).
std::filesystem::path sim_path(const std::string& utf8);
std::string sim_path_text(const std::filesystem::path& path);

// Whether a part of the path names a device rather than a file wherever it
// stands (CON, NUL, COM1, ... with any extension, on Windows); such a path
// is not a file of the root.
bool sim_names_device(const std::string& path);

// Opens a file with the C library's O_ flags (O_RDONLY, O_WRONLY, O_RDWR,
// O_CREAT, O_TRUNC, O_APPEND, O_EXCL) and the permission bits of a new
// file: a descriptor that reads and writes bytes as they are, that read(),
// write(), lseek() and close() take and that commands do not inherit.
int sim_open(const std::string& path, int flags, unsigned mode);

struct sim_file_info {
  uint64_t size;
  int64_t mtime;  // seconds since 1970
  unsigned mode;  // file kind and permission bits, as stat gives them
};
// What the file at `path` is (links followed).
int sim_stat(const std::string& path, sim_file_info* info);
bool sim_exists(const std::string& path);
bool sim_is_dir(const std::string& path);

// Renames a file over any file of the new name.
int sim_rename(const std::string& from, const std::string& to);
int sim_remove_file(const std::string& path);
int sim_make_dir(const std::string& path);
int sim_remove_dir(const std::string& path);
// Removes a file, or a directory and all it holds (links are removed, not
// followed).
int sim_remove_tree(const std::string& path);
// The names in a directory, without "." and "..", in no particular order.
int sim_list_dir(const std::string& path, std::vector<std::string>* names);
// Whether a name matches a pattern of "*" and "?", letters of either case.
bool sim_name_matches(const std::string& pattern, const std::string& name);
// Creates the file when missing and sets its change time to now.
int sim_touch(const std::string& path);
// Lets the owner and everyone run a script written by the emulator; where
// the system marks programs otherwise, nothing.
int sim_make_runnable(const std::string& path);

// --- Time and process.

// The local time of t, and how many seconds it is east of UTC.
bool sim_local_time(time_t t, struct tm* out, long* east_seconds);
unsigned long sim_process_id();

// --- The qmsim program.

// The command line's arguments as UTF-8 text (Windows hands a program its
// arguments in the ANSI code page).
std::vector<std::string> sim_arguments(int argc, char** argv);
// Makes standard output carry its lines as they are written ("\n", no CR
// added on Windows): the help, the manual page and the port line read the
// same on both systems.
void sim_plain_stdout();
// Holds the requests to stop (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break and
// the console closing on Windows) for sim_wait_stop.  Call before any
// thread starts.
void sim_hold_stop();
// Waits for a request to stop.
void sim_wait_stop();

// --- Commands.

// Runs `command` through the system's command interpreter (/bin/sh -c;
// cmd.exe /d /s /c on Windows) in `cwd`, with standard input empty and its
// output and errors discarded, or written to the file `output` when that is
// not empty, as a group of processes that is ended whole when `timeout_ms`
// passes or `stop` says so.  The exit status (128 + the signal for one a
// signal ended), or -1 with *err set: ETIMEDOUT, and *timed_out, for a
// command ended early.
int sim_run_shell(const std::string& command, const std::string& cwd, int timeout_ms,
                  const std::function<bool()>& stop, int* err, bool* timed_out,
                  const std::string& output = std::string());
// The same for a program and its arguments (argv[0] found on PATH when it
// has no "/"), output discarded.  POSIX only: ENOSYS elsewhere.
int sim_run_argv(const std::vector<std::string>& words, const std::string& cwd, int timeout_ms,
                 const std::function<bool()>& stop, int* err, bool* timed_out);
// Whether the system has the POSIX shell that a Unix firewall's command
// lines are written for.
bool sim_has_posix_shell();
// Prepares a private view of `root` for commands: the system directories to
// bind read-only in it (*binds), and the links and directories it created
// in the root for it (*made, to remove when the view is not had).  -1 with
// ENOSYS where the system has no such views.
int sim_prepare_view(const std::string& root, std::vector<std::string>* binds,
                     std::vector<std::string>* made);

}  // namespace qmsim
