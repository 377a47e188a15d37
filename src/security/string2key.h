// The management password turned into the 8-byte DES key of password-mode
// connections.
#pragma once

#include <cstdint>

// Passwords of at most 8 bytes go through the DES string-to-key fold, longer
// ones through a salted MD5.  Always returns 0; every key byte has odd parity.
int string2key(const char* password, uint8_t key[8]);
