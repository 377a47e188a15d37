#include "support/platform/registry.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/platform/win/widen.h"

namespace {

// The product's keys, most specific installation first.
const wchar_t* const kProductKeys[] = {
    L"Software\\Corvane\\Quellan Firewall\\CurrentVersion",
    L"Software\\Corvane\\QuellanRemote\\CurrentVersion",
    L"Software\\Corvane\\Quellan Management Console\\CurrentVersion",
};

// Set only by tests, before they look anything up.
std::atomic<char*> g_user_root{nullptr};

// The value as UTF-8 when `key` (in the given view) holds it as text; 1 when
// the key or value is missing or no text, -1 when it does not fit.
int read_value(HKEY root, const std::wstring& key, REGSAM view, const std::wstring& name,
               char* buffer, size_t size) {
  HKEY h;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS) return 1;
  // A REG_EXPAND_SZ value passes as REG_SZ with its variables
  // (%ProgramFiles%) expanded.
  wchar_t value[1024];
  DWORD bytes = sizeof value;
  LSTATUS rc = RegGetValueW(h, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, value, &bytes);
  RegCloseKey(h);
  if (rc == ERROR_MORE_DATA) return -1;
  if (rc != ERROR_SUCCESS) return 1;
  size_t len = bytes / sizeof(wchar_t);
  while (len > 0 && value[len - 1] == L'\0') --len;
  return narrow(value, len, buffer, size) == 0 ? 0 : -1;
}

}  // namespace

void plat_product_settings_root(const char* user_key) {
  char* old = g_user_root.exchange(user_key ? strdup(user_key) : nullptr);
  free(old);
}

// Each key is looked for in the 64-bit view of the registry and then in the
// 32-bit one, where a 32-bit installer of the product writes on a 64-bit
// system.  A value too long for the buffer is passed over like a missing one.
int plat_product_setting(const char* name, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  DWORD saved_error = GetLastError();
  std::wstring wname = widen(name);
  const char* user_root = g_user_root.load();
  HKEY root = user_root ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  std::wstring prefix = user_root ? widen(user_root) + L"\\" : std::wstring();
  const REGSAM views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
  bool too_long = false;
  for (const wchar_t* key : kProductKeys) {
    for (REGSAM view : views) {
      int rc = read_value(root, prefix + key, view, wname, buffer, size);
      if (rc == 0) {
        SetLastError(saved_error);
        return 0;
      }
      if (rc < 0) too_long = true;
    }
  }
  if (size > 0) buffer[0] = '\0';
  SetLastError(saved_error);
  errno = too_long ? ENAMETOOLONG : ENOENT;
  return -1;
}
