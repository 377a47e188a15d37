// The command lines a client sends a Unix firewall, run where the emulator
// has no POSIX shell (Windows).  The client writes them for /bin/sh: single
// quotes, "&&", redirections, the firewall's scripts by their paths.  The
// forms the library itself sends are performed here, without any shell:
//
//   '<install>/bin/version' > FILE [&& mv -f FILE FILE]   the version line
//   <install>/bin/startgw2, stopgw, restart               the scripts' work
//   '<install>/bin/rlogger' -t TAG 'TEXT'                 a line of its log
//   mv [-f] A B, cp A B, rm [-f] [-r] PATHS, touch PATHS,  the file words
//   chmod MODE PATH, mkdir [-p] PATH, rmdir PATH,
//   ls -1 PATTERN > FILE
//   { COMMAND
//   } > FILE 2>&1                                          COMMAND, captured
//
// Every path is confined to the emulator's root.  The command of the last
// form, and every line of any other form, goes to the system's command
// interpreter (cmd.exe), which reads it by its own rules.
#pragma once

#include <functional>
#include <string>

namespace qmsim {

struct UnixLineHost {
  // Firewall path to a path of this machine; false when it leaves the root.
  std::function<bool(const std::string& firewall_path, std::string* local)> map_path;
  // The firewall's directory of programs ("<install>/bin"), as commands
  // name it.
  std::string bin_dir;
  std::string version_line;       // printed by bin/version, without its end
  int version_status = 0;         // bin/version's exit status
  std::string gateway_marker;     // local path of state/gateway.running
  std::string rlogger_log;        // local path of log/rlogger.log
  // Runs a line through the system's interpreter, its output and errors
  // into `output` (a local path; empty: discarded).  The exit status, or
  // -1 with *err.
  std::function<int(const std::string& line, const std::string& output, int* err)> interpret;
};

// Runs one command line: its exit status (0 done, 1 failed, 2 for ls
// without a match, 127 for a script the firewall does not have), or -1
// with *err when the interpreter could not be run.
int unix_run_line(const UnixLineHost& host, const std::string& line, int* err);

}  // namespace qmsim
