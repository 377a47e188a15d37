// The gateway-control service's connection listing as the client reads it:
// reads of varying length into the area, lines, words, durations and the
// clock-offset correction.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/gw_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  // Input: 8 bytes of clock offset, 1 byte of read length, the listing.
  int64_t start_offset;
  std::memcpy(&start_offset, data, 8);
  const size_t chunk = 1 + data[8] * 17u;
  data += 9;
  size -= 9;

  GwListingArea area;
  std::vector<GwListingLine> lines;
  GwListingStep step = GwListingStep::more;
  size_t at = 0;
  while (step == GwListingStep::more && at < size) {
    size_t room;
    char* into = gw_listing_room(area, room);
    if (room == 0 || room > kGwListingArea) std::abort();
    size_t n = room < chunk ? room : chunk;
    if (n > size - at) n = size - at;
    std::memcpy(into, data + at, n);
    at += n;
    step = gw_listing_take(area, n, lines);
  }
  if (lines.size() > kGwListingMaxConnections || area.kept >= kGwListingArea) std::abort();

  long offset = static_cast<long>(start_offset);
  long lowest;
  if (__builtin_sub_overflow(offset, kGwListingMaxClockStep, &lowest)) lowest = offset;
  const long now = 1800000000;
  for (const GwListingLine& line : lines) {
    long duration = gw_listing_duration(line.start, now, offset, lowest);
    if (duration < 0 || offset < lowest || offset > start_offset) std::abort();
  }
  return 0;
}
