/*
 * Writes and removes the test configuration file, dropping the library's cached configuration each
 * time. A log watcher records the log's size when it is constructed and returns only the bytes
 * added after that. With the emulator built in, it fills in the password and root, forces a
 * loopback address and starts the server.
 */
#include "common/emulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "common/testenv.h"
#include "support/config.h"

#ifdef QMAPI_HAVE_QMSIM
#include "protocol/remote.h"
#endif

namespace qmapi_test {
namespace {

std::string ConfigPath() { return ConfigDir() + "/config.cf"; }
std::string LogPath() { return LogDir() + "/logfile"; }

size_t FileSize(const std::string& path) {
  struct stat st;
  // A missing log counts as size 0, so the watch starts from the log's beginning.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

void WriteTestConfig(const std::string& content) {
  WriteFile(ConfigPath(), content);
  config_cache_drop();
}

void ClearTestConfig() {
  std::remove(ConfigPath().c_str());
  config_cache_drop();
}

LogWatch::LogWatch() : mark_(FileSize(LogPath())) {}

std::string LogWatch::Text() const {
  std::string all = ReadFile(LogPath());
  // A log now shorter than the mark yields an empty string.
  return all.size() > mark_ ? all.substr(mark_) : std::string();
}

#ifdef QMAPI_HAVE_QMSIM
Emulator::Emulator(qmsim::Options options) : options_(std::move(options)) {
  if (options_.password.empty()) options_.password = kPassword;
  if (options_.root.empty()) options_.root = MakeTempDir("firewall");
  // Loopback only, of either family.
  if (options_.listen_address != "::1") options_.listen_address = "127.0.0.1";
  options_.port = 0;
  server_ = std::make_unique<qmsim::Server>(options_);
  // A failed start is recorded, but the test carries on with a server that is not running.
  if (server_->Start() != 0) ADD_FAILURE() << "emulator did not start: " << server_->error();
}

Emulator::~Emulator() { server_->Stop(); }

int Emulator::Connect() const {
  return rem_connect(options_.listen_address.c_str(), port(), options_.password.c_str());
}
#endif

}  // namespace qmapi_test
