// Per-process test environment: temporary directories standing in for the
// product's configuration and log directories.
#pragma once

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

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace qmapi_test
