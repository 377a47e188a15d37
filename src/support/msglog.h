// The diagnostic message log: numbered messages appended, one line each, to
// "logfile" in the log directory, shared by every process of the product on
// this machine.
//
// Line format: "Mmm dd hh:mm:ss.mmm host ident[pid]: message\n", at most
// 1024 bytes with the newline; newlines inside the message become blanks.
// Appends of all processes are serialised by the machine-wide lock
// "NordaLogFile"; while the machine-wide signal "NordaLogStopEvent" is
// raised, nothing is written (platform/namedsync.h says what they are on each
// system).  Problems of the log itself go to the system log under the same
// ident.
#pragma once

#include <cstdarg>

#include "qmapi/export.h"

enum {
  MSGLOG_OPT_PID = 1,         // put the process id in every line
  MSGLOG_FACILITY_LOCAL0 = 128,
  MSGLOG_DEFAULT_MASK = 127,  // priorities 0..6; debug (7) is not written
};

// Sets the ident (program tag), options and default facility, and resets
// the priority mask to MSGLOG_DEFAULT_MASK.
void msglog_open(const char* ident, int options, int facility);
void msglog_close();
// Replaces the priority mask (bit 1 << priority lets that priority through)
// and returns the old one; a mask of 0 only returns the current one.
int msglog_setmask(int mask);

// Writes one line with an explicit priority (0 emergency .. 7 debug), to
// which a facility may be added (a multiple of 8 up to 184; 0 is the default
// facility).  "%m" in the format stands for the text of the current errno.
// errno is preserved.
void msglog_write(int priority, const char* format, ...)
    QMAPI_PRINTF(2, 3);
void msglog_vwrite(int priority, const char* format, va_list args);

// Writes a numbered message: the priority comes from its first digit.  This
// is the entry point every other module uses.  errno is preserved.
void msglog(const char* format, ...) QMAPI_PRINTF(1, 2);

// The priority a message gets from its first character: "1" 6, "2" 5,
// "3" 4, "4" 3, "5" 1, "6" 2, "7" 0, "%" 5, anything else 7.
int msglog_priority_of(char first);
