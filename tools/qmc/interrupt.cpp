#include "interrupt.h"

#include <signal.h>

#include <atomic>

#include "qmapi/qmadmin.h"

namespace {

volatile sig_atomic_t g_signal = 0;
std::atomic<FirewallAdmin*> g_admin{nullptr};

extern "C" void on_stop_signal(int sig) {
  g_signal = sig;
  FirewallAdmin* admin = g_admin.load();
  if (admin) admin->Cancel();
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void set_interruptible(FirewallAdmin* admin) { g_admin.store(admin); }

int interrupted() { return g_signal; }
