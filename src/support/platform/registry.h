// The product's settings in the system's registry, where the system has one.
#pragma once

#include <cstddef>

// Reads the text value `name` ("ConfigDir", "LogDir") from the first of the
// product's registry keys that holds it, as it is stored.  0 and at most
// size - 1 bytes with a zero byte; -1 with errno ENOENT when no key has the
// value or the system has no registry, ENAMETOOLONG when it does not fit.
int plat_product_setting(const char* name, char* buffer, size_t size);

// Makes later lookups read the product's keys below `user_key` in the
// current user's part of the registry instead of the machine's; null
// restores the machine's.  For tests; ignored where there is no registry.
void plat_product_settings_root(const char* user_key);
