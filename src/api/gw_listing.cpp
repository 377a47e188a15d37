/*
 * Cuts the gateway-control service's connection listing into lines as it is read, parses each line
 * into a GwListingLine, and dates a listed connection against the local clock. The caller
 * alternates two calls on one GwListingArea: gw_listing_room says where the next read lands and
 * how much it may ask for, then gw_listing_take scans the bytes now held. An incomplete last line
 * stays at the area's start for the next read, and a line that fills the whole area is skipped up
 * to its line end.
 */
#include "api/gw_listing.h"

#include <charconv>
#include <cstring>

namespace {

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Parses one line into a record and appends it; false when the cap is hit.
bool take_line(GwListingArea& area, const char* p, size_t n, std::vector<GwListingLine>& lines) {
  // The counter runs across every take of one listing, so the 65537th line returns false and the
  // caller gets too_many.
  if (area.lines == kGwListingMaxConnections) return false;
  ++area.lines;
  GwListingLine line;
  gw_listing_parse_line(p, n, line);
  lines.push_back(std::move(line));
  return true;
}

}  // namespace

void gw_listing_parse_line(const char* p, size_t n, GwListingLine& line) {
  const char* end = p + n;
  auto next_word = [&](const char*& b, const char*& e) {
    while (p < end && is_space(*p)) ++p;
    b = p;
    while (p < end && !is_space(*p)) ++p;
    e = p;
    return b < e;
  };
  const char *b, *e;
  if (!next_word(b, e)) return;
  // Setting p back to the word's start makes the next call read the same word again as the
  // service, so "x http a b 5 100" and "http a b 5 100" fill the same fields.
  if (e - b > 1) p = b;  // no record mark: this word is the service
  if (next_word(b, e)) line.service.assign(b, e);
  if (next_word(b, e)) line.field2.assign(b, e);
  if (next_word(b, e)) line.field3.assign(b, e);
  // from_chars leaves id untouched on failure, so a word with no leading digit keeps 0, and "12ab"
  // yields 12.
  if (next_word(b, e)) std::from_chars(b, e, line.id, 10);
  if (next_word(b, e)) std::from_chars(b, e, line.start, 10);
}

char* gw_listing_room(GwListingArea& area, size_t& room) {
  // take leaves kept below kGwListingArea (a full area is reset to 0), so room is at least 1.
  room = kGwListingArea - area.kept;
  return area.bytes + area.kept;
}

GwListingStep gw_listing_take(GwListingArea& area, size_t got, std::vector<GwListingLine>& lines) {
  // The read landed after the kept part, so the scan covers both.
  const char* const end = area.bytes + area.kept + got;
  const char* line = area.bytes;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (nl == nullptr) break;
    if (area.skipping) {
      // This line end closes an overlong line, so its tail is discarded, not parsed.
      area.skipping = false;
    } else if (nl - line == 4 && std::memcmp(line, "DEOF", 4) == 0) {
      return GwListingStep::end;
    } else if (!take_line(area, line, static_cast<size_t>(nl - line), lines)) {
      return GwListingStep::too_many;
    }
    line = nl + 1;
  }
  area.kept = static_cast<size_t>(end - line);
  // This holds only when no line end was found in a completely filled area, for example 4096 bytes
  // with no newline.
  if (area.kept == kGwListingArea) {
    // A line that fills the whole area: no listing line is that long, but
    // ending the listing here would hide every connection after it.
    if (!area.skipping) ++area.dropped;
    area.skipping = true;
    area.kept = 0;
  } else {
    // memmove, because the remaining part and the area's start may overlap.
    std::memmove(area.bytes, line, area.kept);
  }
  return GwListingStep::more;
}

long gw_listing_duration(long start, long now, long& offset, long lowest_offset) {
  if (start < 0 || start > kGwListingLatestStart) return 0;
  long local, duration;
  // local is the start on the local clock; for example start 1000, offset 50 and now 1040 give
  // local 1050 and duration -10, so the offset drops to 40 if that is not below lowest_offset.
  if (__builtin_add_overflow(start, offset, &local) || __builtin_sub_overflow(now, local, &duration))
    return 0;
  if (duration >= 0) return duration;
  long lowered;
  if (!__builtin_add_overflow(offset, duration, &lowered) && lowered >= lowest_offset)
    offset = lowered;
  return 0;
}
