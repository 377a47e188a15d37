// Entry point of every test program.  Before any library code runs, the
// process gets a private configuration directory and log directory, so that
// tests never read or write the product's real locations and tests running
// in parallel never share a diagnostic log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/testenv.h"

int main(int argc, char** argv) {
  qmapi_test::PrepareProcessEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
