// Wiping of secrets and constant-time comparison.
#pragma once

#include <cstddef>

// Sets n bytes to zero in a way the compiler cannot remove.
void secure_wipe(void* p, size_t n);

// 1 when the n bytes at a and b are equal, else 0; the time taken does not
// depend on where they differ.
int ct_equal(const void* a, const void* b, size_t n);
