// The line of the configuration lock file, as plain functions:
//   host-name " " process-id " " connect-time "\n"
// (words separated by blanks; the connect time may be missing).
#pragma once

#include <string>

struct LockLine {
  std::string host, pid, connect;  // the words as written
  long holder = 0;                 // lock_parse_pid of pid
  bool has_connect_time = false;   // connect is a decimal that fits a long
  long connect_time = 0;
};

// Splits the line into its three words.  False when it names no holder
// (no word at all).
bool lock_parse_line(const std::string& line, LockLine& out);

// The process id a word names: a decimal in 1 .. the largest process id
// the system can give, or 0 (no process) for anything else.  Casting a
// wider value would wrap: 4294967295 became -1, which the liveness check
// reads as every process at once, so that a stale lock could never be
// broken.
long lock_parse_pid(const std::string& word);
