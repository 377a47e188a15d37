// Text conversions of the system-service modules, on top of those of the
// file modules: the library's texts are UTF-8, the system's UTF-16.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "support/platform/win/winfile.h"

// `text` as UTF-16; empty when it is no valid UTF-8.
inline std::wstring widen(const char* text) {
  std::wstring out;
  if (!win_wide(text, &out)) out.clear();
  return out;
}

// Writes `text` (len wide characters) as UTF-8 with a zero byte into
// buffer.  0, or -1 with errno ENAMETOOLONG when it does not fit.
inline int narrow(const wchar_t* text, size_t len, char* buffer, size_t size) {
  std::string utf8 = win_utf8(std::wstring(text, len).c_str());
  if (utf8.size() >= size) {
    if (size > 0) buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(buffer, utf8.c_str(), utf8.size() + 1);
  return 0;
}
