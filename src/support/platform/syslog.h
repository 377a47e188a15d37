// The system log, where the diagnostic log reports its own problems.
#pragma once

// Sends `text` to the system log under `ident` with the process id.
// Priorities 0-3 are errors, 4 and 5 warnings, 6 and 7 information.  Leaves
// the program's own system-log settings (its ident, options, facility) alone.
// A report that cannot be delivered is lost.
void plat_event_report(const char* ident, int priority, const char* text);

// Sends later reports to the datagram socket at `socket_path` instead of the
// system log ("/dev/log"); null restores the system log.  For tests, and
// only while no report is being sent.
void plat_event_report_target(const char* socket_path);
