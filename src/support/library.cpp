// What runs when the shared library is loaded into a process and when it is
// unloaded.  (A program linked with the static archive does not pull this
// file in and opens the log itself, or lets the first line open it.)
#include "qmapi/qvutil.h"
#include "support/msglog.h"
#include "support/platform/entry.h"

void library_attach(void* module) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  QVInitialize(module);
}

void library_detach() { msglog_close(); }
