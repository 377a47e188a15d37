// What the library does on its own: reports of the log's own problems to
// the system log, and the start-up and shut-down of the shared library.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>

#include "common/testenv.h"
#include "logtail.h"
#include "support/msglog.h"
#include "support/platform/syslog.h"

namespace {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exported C++ name of _QVLogError.
constexpr const char* kLogErrorSymbol = "_Z11_QVLogErrorPKcmsmS0_z";
using LogError = void (*)(const char*, unsigned long, short, unsigned long, const char*, ...);

#ifdef _WIN32

// Loading the DLL opens its log as "qmc" with the process id; unloading
// closes it and ends Windows Sockets again.
int DllChild(const std::wstring& dll) {
  HMODULE lib = LoadLibraryW(dll.c_str());
  if (!lib) return 2;
  // Through void*: a FARPROC has no parameters to compare with LogError's.
  auto report =
      reinterpret_cast<LogError>(reinterpret_cast<void*>(GetProcAddress(lib, kLogErrorSymbol)));
  if (!report) return 3;
  report("qmlog.cpp", 9, 3, 0, "Assertion failed: %s\n", "m_bOpen");
  if (!FreeLibrary(lib)) return 5;
  std::string text = qmapi_test::ReadFile(qmapi_test::LogFilePath());
  std::string expected = " qmc[" + std::to_string(GetCurrentProcessId()) +
                         "]: qmlog.cpp(9): Assertion failed: m_bOpen";
  return text.find(expected) != std::string::npos ? 0 : 4;
}

TEST_F(LibraryTest, DllOpensItsLogWindows) {
  // The DLL sits beside the test programs or one directory above them.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::wstring dll = dir + L"qmapi.dll";
  if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) dll = dir + L"..\\qmapi.dll";
  if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no qmapi.dll";
  EXPECT_EXIT(std::exit(DllChild(dll)), ::testing::ExitedWithCode(0), "");
}

#else

// A log file that cannot be opened is reported to the system log, under the
// log's ident, as an error.
int ReportChild() {
  alarm(20);
  std::string sock = qmapi_test::MakeTempDir("syslog") + "/sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  plat_event_report_target(sock.c_str());

  // A directory where the log file should be cannot be opened for appending.
  mkdir(qmapi_test::LogFilePath().c_str(), 0700);
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  msglog("401 lost");
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 3;
  buf[n] = '\0';
  std::string report(buf);
  std::string expected = " qmc[" + std::to_string(getpid()) +
                         "]: 301 Internal warning: unable to open logfile: " +
                         qmapi_test::LogFilePath() + " GetLastError =  " +
                         std::to_string(EISDIR);
  bool ok = report.rfind("<11>", 0) == 0 && report.find(expected) != std::string::npos &&
            report.back() != '\n';
  return ok ? 0 : 4;
}

TEST_F(LibraryTest, UnopenableLogFileIsReported) {
  EXPECT_EXIT(std::exit(ReportChild()), ::testing::ExitedWithCode(0), "");
}

// Loading the shared library opens its log as "qmc" with the process id;
// unloading closes it.
int SharedLibraryChild(const std::string& so) {
  alarm(20);
  void* lib = dlopen(so.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return 2;
  auto report = reinterpret_cast<LogError>(dlsym(lib, kLogErrorSymbol));
  if (!report) return 3;
  report("qmlog.cpp", 9, 3, 0, "Assertion failed: %s\n", "m_bOpen");
  dlclose(lib);
  std::string text = qmapi_test::ReadFile(qmapi_test::LogFilePath());
  std::string expected = " qmc[" + std::to_string(getpid()) +
                         "]: qmlog.cpp(9): Assertion failed: m_bOpen";
  return text.find(expected) != std::string::npos ? 0 : 4;
}

TEST_F(LibraryTest, SharedLibraryOpensItsLog) {
  std::string so = std::string(QMAPI_BINARY_DIR) + "/libqmapi.so";
  if (access(so.c_str(), R_OK) != 0) GTEST_SKIP() << "shared library not built";
  EXPECT_EXIT(std::exit(SharedLibraryChild(so)), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
