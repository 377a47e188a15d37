// Interruption by SIGINT, SIGTERM or SIGHUP while a command works on a
// firewall.  The handler records the signal and cancels the connection that
// is registered, so that a request waiting on a silent firewall ends at
// once; the command then cleans up what it left half-done and ends with
// status 130.
#pragma once

class FirewallAdmin;
class FirewallTransfer;

// Installs the handlers (without SA_RESTART being needed: a cancelled
// request fails by itself).
void install_interrupt_handlers();
// The connection that an interruption cancels; nullptr for none.
void set_interruptible(FirewallAdmin* admin);
// The transfer that an interruption cancels as well; nullptr for none.
void set_interruptible_transfer(FirewallTransfer* transfer);
// The signal received, or 0.
int interrupted();
