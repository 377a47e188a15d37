// Test and benchmark access to the big numbers' multiplication paths.  Not
// for library code: the library always uses the path the processor selects.
#pragma once

#include "security/bignum.h"

enum BnMulPath {
  BN_MUL_PORTABLE = 0,  // plain C++ rows, on every processor
  BN_MUL_SELECTED = 1,  // the rows chosen by the processor's features
};

// "adx" or "portable": what BN_MUL_SELECTED runs on this processor.
const char* bn_mul_selected_name();

// r = a * b / 2^(64 n) mod m through the given path, for m odd of n words
// and a, b below m.  -1 (errno EDOM) when m is even or zero or an operand
// is not below m.
int bn_mont_mul_by(BnMulPath path, BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m);

// Makes every power started afterwards, in any thread, use the given path.
void bn_use_mul_path(BnMulPath path);
