// Per-process test environment: temporary directories standing in for the
// product's configuration and log directories.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

namespace qmapi_test {

// Creates a fresh temporary root and points NORDACONFIGDIR and NORDALOGDIR
// at directories inside it.  Must run before any library code asks for a
// directory, since the library keeps those for the life of the process.
void PrepareProcessEnvironment();

// The directories made by PrepareProcessEnvironment.
const std::string& TestRoot();
const std::string& ConfigDir();
const std::string& LogDir();

// Makes a new empty directory below TestRoot() and returns its path.
std::string MakeTempDir(const std::string& prefix);

// A suffix for machine-wide names (named objects, registry keys) that no
// other test process uses at the same time.  The process id alone is not
// enough: wine hands the same ids to processes that run side by side.
std::string UniqueSuffix();

// Sets a file's modification (and access) time; 0 or -1.
int SetFileTime(const std::string& path, long long seconds);

// A value for a `long` of the library: as it is, or the nearest limit where
// long has 32 bits (Windows), so that one table of cases serves both.
constexpr long ClampToLong(long long v) {
  return v > LONG_MAX ? LONG_MAX : v < LONG_MIN ? LONG_MIN : static_cast<long>(v);
}

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Reproducible contents for transfers: n arbitrary bytes, or n bytes of
// lower-case lines of up to max_line letters, each ended by "\n".
std::string RandomBytes(size_t n, unsigned seed);
std::string RandomText(size_t n, unsigned seed, size_t max_line = 120);

}  // namespace qmapi_test
