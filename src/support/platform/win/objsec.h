// The access list of the kernel objects the library creates.
#pragma once

#include <windows.h>

// Attributes that give full access to the user the process runs as, to the
// local Administrators and to LocalSystem, and to no one else; not
// inherited by child processes.  Null when they cannot be built, in which
// case the system's default for the process applies.
SECURITY_ATTRIBUTES* owner_only_attributes();
