#include "support/version.h"

const char* qmapi_version_text() { return "0.1.0"; }
