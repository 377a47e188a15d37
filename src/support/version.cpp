/*
 * Hands out the version text that the build defines.
 */
#include "support/version.h"

#include "qmapi/version.h"

const char* qmapi_version_text() { return QMAPI_VERSION; }
