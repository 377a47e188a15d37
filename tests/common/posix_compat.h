// The few POSIX calls of the test programs that the Windows C runtime names
// differently; included ahead of every test source of the Windows build.
#pragma once

#if defined(_WIN32)
#define _CRT_RAND_S
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
// _mktemp_s names by process id and a letter, 26 names per id, and wine
// hands out the same few ids run after run: random names instead.
inline char* mkdtemp(char* templ) {
  size_t n = strlen(templ);
  if (n < 6 || strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned int r[6];
    for (unsigned int& v : r)
      if (rand_s(&v) != 0) return nullptr;
    for (int i = 0; i < 6; ++i) templ[n - 6 + i] = digits[r[i] % 36];
    if (_mkdir(templ) == 0) return templ;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
inline int mkdir(const char* path, unsigned) { return _mkdir(path); }
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
inline struct tm* localtime_r(const time_t* t, struct tm* out) {
  return localtime_s(out, t) == 0 ? out : nullptr;
}
inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
  return gmtime_s(out, t) == 0 ? out : nullptr;
}
#endif
#endif
