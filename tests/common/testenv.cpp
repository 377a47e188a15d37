/*
 * Builds one private temporary root per process, points the library's configuration and log
 * variables at directories inside it, and offers file and data helpers for fixtures.
 * PrepareProcessEnvironment fills the shared paths that TestRoot, ConfigDir, LogDir and
 * MakeTempDir read, so it must run before any of them.
 */
#include "common/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace qmapi_test {
namespace {
// Empty until PrepareProcessEnvironment runs; set once and never changed after.
std::string g_root, g_config, g_log;
}

void PrepareProcessEnvironment() {
#if defined(_WIN32)
  const char* base = std::getenv("TEMP");
#else
  const char* base = std::getenv("TMPDIR");
#endif
  // An unset or empty variable falls back to "/tmp".
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qmapi-test-XXXXXX";
  // The library writes its directories with forward slashes.
  for (char& c : templ)
    if (c == '\\') c = '/';
  // mkdtemp overwrites the trailing six X in place inside the string's buffer.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  g_root = templ;
  g_config = g_root + "/config";
  g_log = g_root + "/log";
  mkdir(g_config.c_str(), 0700);
  mkdir(g_log.c_str(), 0700);
  setenv("NORDACONFIGDIR", g_config.c_str(), 1);
  setenv("NORDALOGDIR", g_log.c_str(), 1);
}

const std::string& TestRoot() { return g_root; }
const std::string& ConfigDir() { return g_config; }
const std::string& LogDir() { return g_log; }

std::string MakeTempDir(const std::string& prefix) {
  std::string templ = g_root + "/" + prefix + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::string UniqueSuffix() {
  std::random_device device;
  return std::to_string(device()) + "-" + std::to_string(device());
}

int SetFileTime(const std::string& path, long long seconds) {
  utimbuf times{};
  // Access and modification times get the same value.
  times.actime = times.modtime = static_cast<time_t>(seconds);
  return utime(path.c_str(), &times);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  // Each 32-bit draw keeps only its low byte; the same seed always gives the same bytes.
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

std::string RandomText(size_t n, unsigned seed, size_t max_line) {
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < n) {
    // Lines hold 0 to max_line-1 letters. The final resize can cut the last line, so the text may
    // not end in "\n".
    size_t len = g() % max_line;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + g() % 26);
    s += '\n';
  }
  s.resize(n);
  return s;
}

}  // namespace qmapi_test
