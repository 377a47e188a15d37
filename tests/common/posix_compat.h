// The few POSIX calls of the test programs that the Windows C runtime names
// differently; included ahead of every test source of the Windows build.
#pragma once

#if defined(_WIN32)
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
inline char* mkdtemp(char* templ) {
  if (_mktemp_s(templ, strlen(templ) + 1) != 0) return nullptr;
  return _mkdir(templ) == 0 ? templ : nullptr;
}
inline int mkdir(const char* path, unsigned) { return _mkdir(path); }
#endif
#endif
