// The DLL's entry point: the socket layer for the life of the library,
// then the hooks that open and close the diagnostic log.
#include "support/platform/entry.h"

#include <windows.h>

#include "support/platform/net.h"

namespace {
bool g_sockets_started = false;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Without sockets the attach fails, but the log is set up all the same
      // for the detach that follows.
      g_sockets_started = plat_net_start() == 0;
      library_attach(module);
      return g_sockets_started ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // At the end of the process (reserved not null) the other threads are
      // gone, possibly in the middle of a log line with the log's lock held,
      // and the system releases every handle: touching the log or the socket
      // layer then could only hang the exit.  Only an unload while the
      // process goes on closes them.
      if (reserved) return TRUE;
      library_detach();
      if (g_sockets_started) {
        g_sockets_started = false;
        if (plat_net_stop() != 0) return FALSE;
      }
      return TRUE;
    default:
      // Threads need nothing of their own; their notifications stay on all
      // the same, for the C++ runtime linked into the DLL.
      return TRUE;
  }
}
