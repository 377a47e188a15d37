// Time services of the operating system.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds and microseconds since 1970.
void plat_time_of_day(uint32_t* seconds, uint32_t* microseconds);
// Seconds since 1970.
time_t plat_now();
void plat_sleep_ms(unsigned milliseconds);

// Milliseconds of a clock that never goes back (unaffected by changes of the
// wall clock); only differences between two readings mean anything.
uint64_t plat_monotonic_ms();
// The broken-down local time of `t` in the process's time zone.
void plat_local_time(time_t t, struct tm* out);
// The standard (not daylight-saving) offset of the process's time zone, in
// seconds west of UTC.
long plat_zone_seconds_west();
