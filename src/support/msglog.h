// The diagnostic message log: numbered messages appended, one line each, to
// "logfile" in the log directory, shared by every process of the product on
// this machine.
#pragma once

enum {
  MSGLOG_OPT_PID = 1,         // put the process id in every line
  MSGLOG_FACILITY_LOCAL0 = 128,
  MSGLOG_DEFAULT_MASK = 127,  // priorities 0..6; debug (7) is not written
};

// Sets the ident (program tag), options and default facility.
void msglog_open(const char* ident, int options, int facility);
void msglog_close();
// Replaces the priority mask; returns the old one.
int msglog_setmask(int mask);

// Writes one line with an explicit priority (0 emergency .. 7 debug).
// "%m" in the format stands for the text of the current errno.
void msglog_write(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes a numbered message: the priority comes from its first digit.  This
// is the entry point every other module uses.  errno is preserved.
void msglog(const char* format, ...) __attribute__((format(printf, 1, 2)));
