// What the log reader and its monitor share beyond the public class.
#pragma once

class FirewallLog;

// Reports a failed internal assertion of the log reader and returns.
void qmlog_assert_failed(unsigned long line, const char* condition);

// Called by the destructor: when the calling thread is inside a handler call
// of this reader's monitor, that monitor must not touch the reader again.
void qmlog_note_destroyed(const FirewallLog* log);
