// The library's version text, as the build defines it.
#pragma once

const char* qmapi_version_text();
