/*
 * Windows clocks. Wall-clock time comes from the system file time moved to the Unix epoch,
 * monotonic milliseconds come from the performance counter, and local time and zone come from the
 * C runtime.
 */
#include "support/platform/clock.h"

#include <windows.h>

#include <ctime>

namespace {

// 100-nanosecond intervals between 1601 and 1970.
constexpr uint64_t kEpochOffset = 116444736000000000ULL;

uint64_t now_100ns_since_1970() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return t - kEpochOffset;
}

}  // namespace

void plat_time_of_day(uint32_t* seconds, uint32_t* microseconds) {
  uint64_t t = now_100ns_since_1970();
  if (seconds) *seconds = static_cast<uint32_t>(t / 10000000u);
  // For example, t = 12,345,678 gives 1 second and a remainder of 2,345,678 hundred-nanosecond
  // units, which is 234,567 microseconds.
  if (microseconds) *microseconds = static_cast<uint32_t>(t % 10000000u / 10u);
}

time_t plat_now() { return time(nullptr); }

void plat_sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

uint64_t plat_monotonic_ms() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
  // The split means ticks are never multiplied by 1000 as a whole. With frequency 10,000,000 and
  // ticks 25,000,001, the result is 2 * 1000 + 5,000,001 * 1000 / 10,000,000 = 2500.
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

void plat_local_time(time_t t, struct tm* out) { localtime_s(out, &t); }

long plat_zone_seconds_west() {
  // The C runtime's zone (the TZ variable, else the system's), the one
  // that localtime_s uses.
  _tzset();
  return _timezone;
}
