// The start record that opens every log file: its date, zone and year, and
// the time the reader then computes from them.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "api/log_grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  struct tm date;
  std::memset(&date, 0, sizeof date);
  short zone = 0;
  if (log_analyse_start_record(line, date, zone) != 0) {
    if (errno != EFAULT) std::abort();
    return 0;
  }
  // A zone is less than a day; the year has four digits.
  if (zone <= -24 * 60 || zone >= 24 * 60) std::abort();
  if (date.tm_year < -1900 || date.tm_year > 9999 - 1900) std::abort();
  // The reader compares log dates through mktime; it must not overflow.
  struct tm copy = date;
  volatile time_t t = mktime(&copy);
  (void)t;
  return 0;
}
