// C error names that the Windows C runtime lacks but the library uses.  Each
// takes the Windows Sockets code of the same name, whose text the error
// tables know.  Included ahead of every source of the Windows build.
#pragma once

#include <errno.h>

#ifndef ESHUTDOWN
#define ESHUTDOWN 10058  // WSAESHUTDOWN
#endif
#ifndef EHOSTDOWN
#define EHOSTDOWN 10064  // WSAEHOSTDOWN
#endif
#ifndef EDQUOT
#define EDQUOT 10069  // WSAEDQUOT
#endif
#ifndef ESTALE
#define ESTALE 10070  // WSAESTALE
#endif
