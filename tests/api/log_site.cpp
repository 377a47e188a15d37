/*
 * Builds the fixture behind the log tests: an emulator with the chosen personality and a
 * FirewallAdmin connected to it on 127.0.0.1. Impl owns both, and admin, writer, Path and
 * ReadRequests all reach them through it. The destructor calls the writer's Stop before
 * disconnecting.
 */
#include "log_site.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/emulator.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmlog.h"

// Members are destroyed in reverse order, so admin goes before the emulator it is connected to.
struct LogSite::Impl {
  explicit Impl(qmsim::Options options) : emulator(std::move(options)) {}
  qmapi_test::Emulator emulator;
  FirewallAdmin admin;
};

namespace {
qmsim::Options OnSystem(qmsim::Personality system) {
  qmsim::Options options;
  options.personality = system;
  return options;
}
}  // namespace

LogSite::LogSite(qmsim::Personality system) : impl_(std::make_unique<Impl>(OnSystem(system))) {
  if (!impl_->admin.Connect("127.0.0.1", impl_->emulator.password(), impl_->emulator.port()))
    ADD_FAILURE() << "cannot connect to the emulator: " << std::strerror(errno);
}

LogSite::~LogSite() {
  writer().Stop();
  impl_->admin.Disconnect();
}

FirewallAdmin& LogSite::admin() { return impl_->admin; }

qmsim::LogWriter& LogSite::writer() { return impl_->emulator.server().log_writer(); }

std::string LogSite::Path(const std::string& name) const {
  return impl_->emulator.layout().log + "/" + name;
}

uint64_t LogSite::ReadRequests() const { return impl_->emulator.server().RequestCount('E'); }

// A text not starting with "record " gives 0; otherwise stoull reads the digits that follow, so
// "record 42" gives 42.
uint64_t SeqOf(const FirewallEvent& event) {
  if (event.m_Text.compare(0, 7, "record ") != 0) return 0;
  return std::stoull(event.m_Text.substr(7));
}
