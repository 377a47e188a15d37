// An emulator for one benchmark: a fresh temporary root, listening on a free
// port of 127.0.0.1; stopped and its root removed when it goes away.
#pragma once

#ifdef QMAPI_HAVE_QMSIM
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "qmsim.h"

namespace qmapi_bench {

class BenchEmulator {
 public:
  // A failure skips the benchmark with its reason; ok() is then false.
  // negotiate: 0 for password mode, else the cipher selector of negotiated
  // mode ('D', 'R').  link: the emulated network between the two sides.
  explicit BenchEmulator(benchmark::State& state, char negotiate = 0,
                         qmsim::LinkOptions link = {}) {
#ifdef _WIN32
    // The library writes paths of the firewall with forward slashes.
    std::string templ = (std::filesystem::temp_directory_path() / "qmapi-bench-XXXXXX").string();
    for (char& c : templ)
      if (c == '\\') c = '/';
#else
    std::string templ = "/tmp/qmapi-bench-XXXXXX";
#endif
    if (mkdtemp(templ.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    root_ = templ;
    qmsim::Options options;
    options.root = root_;
    options.password = password();
    options.negotiate = negotiate;
    options.link = link;
    server_ = std::make_unique<qmsim::Server>(options);
    if (server_->Start() != 0) {
      state.SkipWithError(server_->error().c_str());
      server_.reset();
    }
  }
  ~BenchEmulator() {
    if (server_) server_->Stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  BenchEmulator(const BenchEmulator&) = delete;
  BenchEmulator& operator=(const BenchEmulator&) = delete;

  bool ok() const { return server_ != nullptr; }
  qmsim::Server& server() { return *server_; }
  std::string password() const { return "bench-password"; }

 private:
  std::string root_;
  std::unique_ptr<qmsim::Server> server_;
};

}  // namespace qmapi_bench
#endif
