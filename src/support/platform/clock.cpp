/*
 * Thin wrappers over the POSIX clocks: wall-clock readings split or whole, a sleep that resumes
 * after signals, a monotonic millisecond count and local-time conversion. No call keeps state
 * between calls.
 */
#include "support/platform/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

void plat_time_of_day(uint32_t* seconds, uint32_t* microseconds) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (seconds) *seconds = static_cast<uint32_t>(tv.tv_sec);
  if (microseconds) *microseconds = static_cast<uint32_t>(tv.tv_usec);
}

time_t plat_now() { return time(nullptr); }

void plat_sleep_ms(unsigned milliseconds) {
  struct timespec req;
  req.tv_sec = milliseconds / 1000;
  // The part below one second becomes nanoseconds: 2500 ms gives 2 s and 500000000 ns.
  req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal must not cut the pause short: callers count on the full wait.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

uint64_t plat_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void plat_local_time(time_t t, struct tm* out) { localtime_r(&t, out); }

long plat_zone_seconds_west() {
  tzset();
  return timezone;
}
