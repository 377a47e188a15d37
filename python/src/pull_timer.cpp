// The C++ side of bench/python_bench.py: connects, pulls one file with
// FPullAtomic and prints the seconds the pull took, so that the Python
// package's figure is compared with the library's own in the same run.
// usage: qmapi_pull_timer HOST PORT REMOTE LOCAL   (password in QMAPI_PASSWORD)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmapi/qmadmin.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qmapi_pull_timer HOST PORT REMOTE LOCAL\n");
    return 2;
  }
  const char* password = std::getenv("QMAPI_PASSWORD");
  FirewallAdmin admin;
  admin.SetTimeouts(30, 60);
  if (!admin.Connect(argv[1], password ? password : "", static_cast<unsigned short>(std::atoi(argv[2])))) {
    std::fprintf(stderr, "qmapi_pull_timer: cannot connect\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  bool ok = admin.FPullAtomic(argv[3], argv[4], false);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  admin.Disconnect();
  if (!ok) {
    std::fprintf(stderr, "qmapi_pull_timer: pull failed\n");
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}
