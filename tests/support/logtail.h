// Reads what the diagnostic log gained since a point in a test.
#pragma once

#include <string>

#include "common/testenv.h"

namespace qmapi_test {

inline std::string LogFilePath() { return LogDir() + "/logfile"; }

class LogTail {
 public:
  LogTail() : start_(ReadFile(LogFilePath()).size()) {}
  // Everything appended since construction.
  std::string Text() const {
    std::string all = ReadFile(LogFilePath());
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  size_t start_;
};

}  // namespace qmapi_test
