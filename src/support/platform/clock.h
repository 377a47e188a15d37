// Time services of the operating system.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds and microseconds since 1970.
void plat_time_of_day(uint32_t* seconds, uint32_t* microseconds);
// Seconds since 1970.
time_t plat_now();
void plat_sleep_ms(unsigned milliseconds);
