// The gateway-control service's connection listing, as plain functions: the
// lines cut out of the reads as they arrive, the words of one line, and the
// duration of a listed connection with the clock-offset correction.  No
// input or output: FirewallAdmin::EnumConnections moves the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The listing is read into an area of this size; the reads ask for its
// free space.
constexpr size_t kGwListingArea = 4096;
// More connections than this in one listing fail it with EMSGSIZE: no
// gateway carries as many, and each costs the caller memory.
constexpr size_t kGwListingMaxConnections = 65536;
// One listed start time may lower the clock offset by at most this much
// (seconds) in one listing; a start further ahead of the local clock is
// taken as implausible and leaves the offset alone.
constexpr long kGwListingMaxClockStep = 24 * 60 * 60;
// Start times outside 0 .. the end of year 9999 are implausible.
constexpr long long kGwListingLatestStart = 253402300799LL;

struct GwListingLine {
  std::string service, field2, field3;
  unsigned long id = 0;
  long start = 0;
};

// Listing line, one connection, without its line end; words separated by
// blanks:
//   [mark] service field2 field3 id start
// mark is a one-character word (ignored); id unsigned decimal; start signed
// decimal seconds on the firewall's clock.  A first word longer than one
// character is the service itself: the line came without its mark, and
// taking its first letter for one would turn "readmarl" into "eadmarl",
// which the kill protection no longer recognises.  Missing or unreadable
// words leave the record's defaults.
void gw_listing_parse_line(const char* p, size_t n, GwListingLine& line);

enum class GwListingStep {
  more,      // complete lines taken; read again into the room
  end,       // the line "DEOF" arrived
  too_many,  // more than kGwListingMaxConnections lines
};

struct GwListingArea {
  char bytes[kGwListingArea];
  size_t kept = 0;        // bytes of a line not yet complete, at the start
  bool skipping = false;  // inside a line longer than the area
  size_t lines = 0;       // connection lines taken so far
  size_t dropped = 0;     // lines dropped for their length
};

// Where the next read goes and how much it may ask for (never 0).
char* gw_listing_room(GwListingArea& area, size_t& room);

// Takes `got` bytes just read into the room: appends the complete lines to
// `lines` and keeps a part line for the next read.  A line longer than the
// area is dropped up to its line end, and the listing goes on after it.
GwListingStep gw_listing_take(GwListingArea& area, size_t got, std::vector<GwListingLine>& lines);

// The seconds a connection that started at `start` (firewall clock) had
// lasted at local time `now`, with `offset` the local clock minus the
// firewall's.  A start ahead of the local clock means that the firewall's
// clock ran ahead since the offset was measured: the offset is lowered by
// the excess and the duration is 0, unless the offset would fall below
// `lowest_offset`, or the start time is implausible, or the arithmetic
// would overflow: then the offset stays and the duration is 0.
long gw_listing_duration(long start, long now, long& offset, long lowest_offset);
