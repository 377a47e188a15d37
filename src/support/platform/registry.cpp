#include "support/platform/registry.h"

#include <cerrno>

// There is no registry here: that source of a setting is skipped.
int plat_product_setting(const char*, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  errno = ENOENT;
  return -1;
}

void plat_product_settings_root(const char*) {}
