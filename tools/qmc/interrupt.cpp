#include "interrupt.h"

#include <signal.h>

#include <atomic>

#include "qmapi/qmadmin.h"
#include "qmapi/qmtransfer.h"
#include "sys.h"

namespace {

volatile sig_atomic_t g_signal = 0;
std::atomic<FirewallAdmin*> g_admin{nullptr};
std::atomic<FirewallTransfer*> g_transfer{nullptr};

extern "C" void on_stop_signal(int sig) {
  g_signal = sig;
  // The transfer first: its connections end, and its own use of the
  // admin's connection with them.
  FirewallTransfer* transfer = g_transfer.load();
  if (transfer) transfer->Cancel();
  FirewallAdmin* admin = g_admin.load();
  if (admin) admin->Cancel();
}

}  // namespace

void install_interrupt_handlers() { sys_on_interrupt(on_stop_signal); }

void set_interruptible(FirewallAdmin* admin) { g_admin.store(admin); }

void set_interruptible_transfer(FirewallTransfer* transfer) { g_transfer.store(transfer); }

int interrupted() { return g_signal; }
