// What qmc asks of the operating system beyond the C and C++ libraries:
// terminals, interrupts, the user's directories and local times.
// sys_posix.cpp serves POSIX systems, sys_win.cpp Windows.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

// Kinds of a firewall's file modes that this system's headers may not name.
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & 0170000) == 0120000)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) (((m) & 0170000) == 0140000)
#endif

// The program's arguments after its name, in UTF-8 like every text qmc
// handles (Windows hands main() them in the ANSI code page, which holds few
// of the names a user may type).
std::vector<std::string> sys_arguments(int argc, char** argv);

// Local files named in UTF-8.  sys_stat fills st_mode, st_size and
// st_mtime; sys_list_dir gives the names in a directory without "." and
// "..".  0 (or the stream), else -1 (or null) with errno.
int sys_stat(const std::string& path, struct stat* st);
int sys_access(const std::string& path, int mode);
FILE* sys_fopen(const std::string& path, const char* mode);
int sys_list_dir(const std::string& path, std::vector<std::string>& names);
// The path for the C++ file streams.
std::filesystem::path sys_path(const std::string& path);

// Overwrites memory in a way the compiler keeps.
void sys_wipe(void* p, size_t n);

// The user's home directory ("" when unknown).
std::string sys_home();
// The profile of firewalls when none is named: $XDG_CONFIG_HOME/qmc/hosts or
// ~/.config/qmc/hosts; %APPDATA%\qmc\hosts on Windows.
std::string sys_default_profile();

// Whether the file at `path` may be read by other users; its permission
// bits in *mode when the system has them.
bool sys_open_to_others(const std::string& path, unsigned* mode);

// Asks `question` on the terminal and reads one line without echo into
// `secret`.  False when there is no terminal (no_terminal set) or no line.
bool sys_read_secret(const std::string& question, std::string& secret, bool& no_terminal);

// Whether the process has a terminal to ask its user on (even with all three
// standard streams redirected).
bool sys_has_terminal();
// Whether a standard stream (0, 1, 2) is a terminal.
bool sys_is_terminal(int fd);
// Whether the stream is a terminal that shows colours and moves its cursor
// on escape sequences; on Windows this switches the console to them.
bool sys_terminal_escapes(int fd);
// Columns of the terminal on standard error (80 when unknown).
int sys_terminal_width();

// The local time of t: false when it has none.
bool sys_local_time(time_t t, struct tm* out);
// Seconds east of UTC of a local time that sys_local_time gave for t.
long sys_utc_offset(time_t t, const struct tm& local);
// Reads `text` by the format (%Y %m %d %H %M %S and plain characters) into
// the fields it names; null when the text does not fit, else where the
// reading stopped.
const char* sys_parse_time(const char* text, const char* format, struct tm* out);

// This machine's host name ("" when unknown).
std::string sys_host_name();
// The C name of an errno value ("ENOENT"), null when it has none.
const char* sys_errno_name(int err);
// The text of an errno value ("Connection refused").  Windows' C runtime
// has texts only for the errors of its own files and calls none for the
// socket errors, which get the usual texts here.
const char* sys_error_text(int err);
// The name of the device that swallows what is written to it.
const char* sys_null_device();
// Ends the process after `seconds` whatever it is doing (as SIGALRM does).
void sys_end_after(unsigned seconds);
// Creates a directory for the user: 0, or -1 with errno.
int sys_make_dir(const std::string& path);

// Interrupts (Ctrl-C, and on POSIX SIGTERM and SIGHUP).  sys_on_interrupt
// calls handler(signal number) for each one, from a signal handler or a
// thread of the system's.  sys_hold_interrupts keeps them for
// sys_wait_interrupt, which waits at most timeout_ms for one: true when one
// came.  Holding must start before the program starts threads.
void sys_ignore_broken_pipe();
// Standard input and output carry bytes as they are (files copied through
// "-" among them): no line-end translation.
void sys_binary_stdio();
void sys_on_interrupt(void (*handler)(int));
void sys_hold_interrupts();
bool sys_wait_interrupt(int timeout_ms);

// Standard output into a buffer instead of its file, for one firewall of a
// fleet served in turn (Windows has no fork): begin, run, end.  0 or -1.
int sys_capture_stdout_begin();
int sys_capture_stdout_end(std::string& text);
