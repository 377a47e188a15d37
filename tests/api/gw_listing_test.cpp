// The connection listing's pure parts: lines, the area the reads fill, and
// durations with the clock-offset correction.
#include "api/gw_listing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/testenv.h"

namespace {

struct LineCase {
  const char* text;
  const char* service;
  const char* field3;
  unsigned long id;
  long start;
};

TEST(GwListing, LineWords) {
  const LineCase cases[] = {
      {"# telnet a b 17 1000", "telnet", "b", 17, 1000},
      {"  *\treadmarl a b 1 -5\r", "readmarl", "b", 1, -5},
      // Without the record mark the first word is the service, whole.
      {"readmarl 10.0.0.1:1 10.0.0.2:418 1 1000", "readmarl", "10.0.0.2:418", 1, 1000},
      {"tollkeep a b 2 3", "tollkeep", "b", 2, 3},
      // Words missing or out of range leave the defaults.
      {"# ftp", "ftp", "", 0, 0},
      {"# ftp a b 18446744073709551616 99999999999999999999", "ftp", "b", 0, 0},
      {"# ftp a b -1 x", "ftp", "b", 0, 0},
      {"#", "", "", 0, 0},
      {"", "", "", 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    GwListingLine line;
    gw_listing_parse_line(c.text, std::strlen(c.text), line);
    EXPECT_EQ(line.service, c.service);
    EXPECT_EQ(line.field3, c.field3);
    EXPECT_EQ(line.id, c.id);
    EXPECT_EQ(line.start, c.start);
  }
}

// Feeds `text` in reads of at most `chunk` bytes, as the control
// connection delivers it.
GwListingStep Feed(const std::string& text, size_t chunk, std::vector<GwListingLine>& lines,
                   GwListingArea& area) {
  size_t at = 0;
  GwListingStep step = GwListingStep::more;
  while (step == GwListingStep::more && at < text.size()) {
    size_t room;
    char* into = gw_listing_room(area, room);
    EXPECT_GT(room, 0u);
    size_t n = std::min({room, chunk, text.size() - at});
    std::memcpy(into, text.data() + at, n);
    at += n;
    step = gw_listing_take(area, n, lines);
  }
  return step;
}

TEST(GwListing, AreaSplitsLinesAcrossReadsAndDropsOverlongOnes) {
  for (size_t overlong : {kGwListingArea - 1, kGwListingArea, kGwListingArea + 1, 3 * kGwListingArea}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(overlong) + " " + std::to_string(chunk));
      std::string text = "# telnet a b 1 10\n";
      text += std::string(overlong, 'x') + "\n";
      text += "# ftp a b 2 20\nDEOF\n# never 3 30\n";
      GwListingArea area;
      std::vector<GwListingLine> lines;
      EXPECT_EQ(Feed(text, chunk, lines, area), GwListingStep::end);
      const bool fits = overlong < kGwListingArea;
      ASSERT_EQ(lines.size(), fits ? 3u : 2u);
      EXPECT_EQ(lines.front().id, 1u);
      EXPECT_EQ(lines.back().id, 2u);
      EXPECT_EQ(area.dropped, fits ? 0u : 1u);
    }
  }
}

TEST(GwListing, TooManyConnectionsStopTheListing) {
  std::string text;
  for (size_t i = 0; i <= kGwListingMaxConnections; ++i) text += "# s a b 1 1\n";
  text += "DEOF\n";
  GwListingArea area;
  std::vector<GwListingLine> lines;
  EXPECT_EQ(Feed(text, 4096, lines, area), GwListingStep::too_many);
  EXPECT_EQ(lines.size(), kGwListingMaxConnections);
}

struct DurationCase {
  long start, offset, lowest;
  long duration, offset_after;
};

TEST(GwListing, DurationsAndClockOffset) {
  const long now = 1800000000;
  const long step = kGwListingMaxClockStep;
  const DurationCase cases[] = {
      {now - 100, 0, -step, 100, 0},
      {now - 100, 40, 40 - step, 60, 40},
      // 30 s in the local future: the offset follows, the duration is 0.
      {now + 30, 0, -step, 0, -30},
      // Down to the lowest offset allowed, and not beyond.
      {now + step, 0, -step, 0, -step},
      {now + step + 1, 0, -step, 0, 0},
      {qmapi_test::ClampToLong(now + 100000000000LL), 0, -step, 0, 0},
      // Implausible start times and overflowing arithmetic change nothing.
      {LONG_MIN, 0, -step, 0, 0},
      {-1, 0, -step, 0, 0},
      {LONG_MAX, 0, -step, 0, 0},
      {qmapi_test::ClampToLong(kGwListingLatestStart), LONG_MAX, LONG_MAX - step, 0, LONG_MAX},
      {1, LONG_MIN + 1, LONG_MIN, 0, LONG_MIN + 1},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.offset));
    long offset = c.offset;
    EXPECT_EQ(gw_listing_duration(c.start, now, offset, c.lowest), c.duration);
    EXPECT_EQ(offset, c.offset_after);
  }
  long offset = 0;
  EXPECT_EQ(gw_listing_duration(1, LONG_MIN, offset, -step), 0);
  EXPECT_EQ(offset, 0);
}

// Two lines far ahead cannot together move the offset beyond one step.
TEST(GwListing, OneListingMovesTheOffsetAtMostOneStep) {
  const long now = 1800000000;
  long offset = 0;
  const long lowest = offset - kGwListingMaxClockStep;
  for (long ahead : {kGwListingMaxClockStep / 2, kGwListingMaxClockStep, 2 * kGwListingMaxClockStep})
    gw_listing_duration(now + ahead, now, offset, lowest);
  EXPECT_EQ(offset, -kGwListingMaxClockStep);
}

}  // namespace
