/*
 * Reads and writes the 12-byte decimal fields of the wire format, maps errno values to wire error
 * codes, and lays out reply bodies as retval, errval, then data.
 */
#include "wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace qmsim {

int ReadField(const uint8_t* p, size_t available) {
  // Copying into a zero-filled 13-byte buffer ends the parse at the field's edge, even when all 12
  // bytes are digits.
  char text[kField + 1] = {};
  std::memcpy(text, p, available < kField ? available : kField);
  const char* s = text;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Capping the value at INT_MAX + 1 prevents overflow and still lets "-2147483648" read as
    // INT_MIN. Larger positive values are capped at INT_MAX after the sign is applied.
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;
  }
  v = negative ? -v : v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

void AppendField(std::vector<uint8_t>& out, int value) {
  char text[kField + 1] = {};
  // The text of any int fits in 11 characters, and the zero-initialized buffer pads the rest: -5
  // is written as '-', '5' and ten zero bytes.
  std::snprintf(text, sizeof text, "%d", value);
  out.insert(out.end(), text, text + kField);
}

int WireError(int err) {
  switch (err) {
    case EACCES: return 1;
    case EAGAIN: return 2;
    case EBADF: return 4;
    case EEXIST: return 9;
    case EINVAL: return 20;
    case EFAULT: return 21;
    case EFBIG: return 22;
    case EINTR: return 23;
    case EIO: return 24;
    case EISDIR: return 26;
    case ENAMETOOLONG: return 27;
    case ENODEV: return 29;
    case ENOENT: return 40;
    case ENOMEM: return 41;
    case ENOSPC: return 42;
    case ENOTDIR: return 43;
    case ENXIO: return 45;
    case EPERM: return 47;
    case EPIPE: return 48;
    case ESPIPE: return 49;
    // An unknown errno gets the same code as EIO.
    default: return 24;
  }
}

std::vector<uint8_t> Reply::Body() const {
  std::vector<uint8_t> body;
  body.reserve(2 * kField + data.size());
  AppendField(body, retval);
  AppendField(body, errval);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

Reply Reply::Failure(int err) {
  Reply r;
  r.retval = -1;
  r.errval = WireError(err);
  return r;
}

}  // namespace qmsim
