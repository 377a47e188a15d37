// Marks what the shared library exports; everything else stays hidden.
#pragma once

#define QMAPI_EXPORT __attribute__((visibility("default")))
