// The emulator's Windows NT personality: a built-in interpreter for the
// command lines a Windows NT firewall's management service is sent, and the
// text-mode file access of that system.
//
// Nothing here reaches a shell.  The interpreter knows the forms the library
// sends and nothing more:
//   cmd /c echo %systemroot% > FILE       the Windows directory, a blank, CR LF
//   cmd /c type FILE > FILE               a copy, up to the first Ctrl-Z
//   cmd /c rename FILE NAME               a new name in the same directory
//   version.exe > FILE                    the version line, CR LF
//   rm, cp, mv, mkdir, rmdir, rm -rf,     the Unix-style words
//   touch
//   ls -1 PATTERN > FILE                  bare names, CR LF each, or
//                                         "File Not Found" when none match
//   rlogger -t TAG TEXT                   a line handed to the log callback
// Any of them may redirect its output: "> FILE" and ">> FILE" (standard
// output, "1>" the same), "2> FILE" (standard error), "2>&1" (standard error
// where standard output goes at that point).  The files are created before
// the command runs; messages ("is not recognized", "The system cannot find
// the file specified.") go to standard error.
// Words may be double-quoted (the quotes keep blanks and operators literal);
// "%systemroot%" is expanded in any case of letters, quoted or not.  Paths
// take either slash and an optional drive letter; they are mapped into the
// emulator's root by the caller's mapper, which refuses a path outside it.
//
// Files are kept with CR LF line ends.  A file opened without the binary
// flag is read with every CR LF delivered as LF, and written with every LF
// stored as CR LF; positions stay those of the stored bytes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qmsim {

struct NtHost {
  // Firewall path to a path on this machine; false when the path leaves the
  // emulator's root (the command then fails with "Access is denied.").
  std::function<bool(const std::string& firewall_path, std::string* local_path)> map_path;
  // What "echo %systemroot%" prints, e.g. "C:\WINNT".
  std::string system_root = "C:\\WINNT";
  // What "version.exe" prints (without its line end).
  std::function<std::string()> version_line;
  // Receives the text of "rlogger -t TAG TEXT".
  std::function<void(const std::string& tag, const std::string& text)> log_line;
};

// Runs one command line.  Returns 0 when it did what it was asked, 1 when it
// failed (the command's own message goes to the output file when there is
// one, as the system's interpreter would), and 9009 for a command the
// interpreter does not know ("is not recognized").
int nt_run_command(const NtHost& host, const std::string& line);

// Text-mode read of up to `count` bytes at the descriptor's position: each
// CR LF of the stored file is delivered as LF, and the position moves past
// every stored byte consumed.  Returns the bytes delivered (0 at the end),
// or -1 with errno.
ssize_t nt_text_read(int fd, char* out, size_t count);

// Text-mode write: each LF is stored as CR LF.  Returns the bytes of the
// caller's data whose stored form is complete (`count` unless the write was
// cut short), or -1 with errno when nothing was stored.
ssize_t nt_text_write(int fd, const char* data, size_t count);

}  // namespace qmsim
