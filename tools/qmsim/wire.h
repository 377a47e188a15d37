// The emulator's own reading and writing of the wire fields of requests and
// replies (it shares only the frame and cipher code with the client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmsim {

constexpr size_t kField = 12;  // a decimal number on the wire

// A decimal field: up to 12 bytes, read like C text (white space, sign,
// digits); missing bytes read as zero bytes.  Saturates at the int range.
int ReadField(const uint8_t* p, size_t available);
// Appends a decimal field: the digits, then zero bytes up to 12.
void AppendField(std::vector<uint8_t>& out, int value);

// The wire error code that stands for an errno value (EIO's for unknown
// ones).
int WireError(int err);

// Reply body:
//   0  12  retval, decimal
//   12 12  errval, decimal wire error code
//   24  .  data
struct Reply {
  int retval = 0;
  int errval = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> Body() const;
  // A failed request: retval -1 and the wire code of err.
  static Reply Failure(int err);
};

}  // namespace qmsim
