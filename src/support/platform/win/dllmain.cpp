// What runs when the DLL is attached to a process and detached from it.
// (A program linked with the static archive never calls DllMain: it starts
// Windows Sockets at its first socket call and opens the log at its first
// line.)
#include <windows.h>

#include "qmapi/qvutil.h"
#include "support/msglog.h"
#include "support/platform/net.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      if (plat_net_start() != 0) return FALSE;
      msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
      QVInitialize(module);
      return TRUE;
    case DLL_PROCESS_DETACH: {
      BOOL ok = TRUE;
      if (reserved != nullptr && plat_net_stop() != 0) ok = FALSE;
      msglog_close();
      return ok;
    }
    default:
      return TRUE;
  }
}
