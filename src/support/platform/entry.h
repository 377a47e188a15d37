// The load and unload of the shared library by a process.  The platform's
// entry point calls these two hooks, which the library defines above this
// layer; a program linked with the static archive runs neither.
#pragma once

// `module` is the system's handle of the loaded library, or null where the
// system has none to give.
void library_attach(void* module);
void library_detach();
