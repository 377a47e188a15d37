// lock: the configuration lock that keeps two administrators from changing a
// firewall's configuration at the same time.
//
// The lock names a workstation and a process.  qmc ends right after taking
// it, so programs on the same workstation find the lock stale (its process
// has ended) while programs on other workstations see it held until it is
// released.  Releasing removes such a stale lock of this workstation as
// well; a lock held by anyone else is removed only with --force.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "command.h"
#include "session.h"
#include "sys.h"

namespace {

std::string this_host() {
  return sys_host_name();
}

std::string lock_path(Session& s) { return s.info().m_ConfigDir + "/lockfile.pk"; }

struct LockState {
  QMAPI::FIREWALL_CONTROL_STATUS status;
  std::string host;
  std::string pid;
  // The file names a process of this workstation that has ended.
  bool stale() const { return status == QMAPI::unlocked && !host.empty(); }
};

LockState check(Session& s) {
  LockState st;
  st.status = s.admin().CheckAccess(st.host, st.pid, true);
  return st;
}

const char* status_word(QMAPI::FIREWALL_CONTROL_STATUS st) {
  switch (st) {
    case QMAPI::unlocked: return "unlocked";
    case QMAPI::lockedbyself: return "locked-by-self";
    default: return "locked-by-other";
  }
}

Json state_json(const char* action, const LockState& st) {
  Json j = Json::object();
  if (action) j.set("action", action);
  j.set("status", status_word(st.status));
  j.set("holder_host", st.host);
  j.set("holder_pid", st.pid);
  j.set("stale", st.stale());
  return j;
}

std::string holder(const LockState& st) { return "process " + st.pid + " on " + st.host; }

int run_status(Session& s, const Parsed&) {
  LockState st = check(s);
  if (s.out().json()) {
    s.out().emit(state_json(nullptr, st));
    return kExitOk;
  }
  switch (st.status) {
    case QMAPI::unlocked:
      s.out().line(st.stale() ? "unlocked (a stale lock of " + holder(st) + ", which has ended)"
                              : "unlocked");
      break;
    case QMAPI::lockedbyself:
      s.out().line("locked by this program (" + holder(st) + ")");
      break;
    default:
      s.out().line("locked by " + holder(st));
      break;
  }
  return kExitOk;
}

int run_take(Session& s, const Parsed& p) {
  LockState before = check(s);
  if (before.status == QMAPI::lockedbyother && !p.has("force")) {
    return s.fail(kExitRemote, "locked by " + holder(before) + " (--force takes it anyway)", 0);
  }
  if (!s.admin().SetAccess(QMAPI::readwrite)) return s.remote_fail("cannot take the lock");
  LockState after;
  after.status = QMAPI::lockedbyself;
  after.host = this_host();
  after.pid = std::to_string(getpid());
  if (s.out().json()) s.out().emit(state_json("take", after));
  else if (!s.globals().quiet) {
    s.out().line("the configuration lock is now held by this workstation, " + after.host +
                 " (release it with: qmc lock release)");
  }
  return kExitOk;
}

int run_release(Session& s, const Parsed& p) {
  LockState st = check(s);
  bool ok = true;
  if (st.status == QMAPI::lockedbyself) {
    ok = s.admin().SetAccess(QMAPI::readonly);
  } else if (st.stale() || (st.status == QMAPI::lockedbyother && p.has("force"))) {
    ok = s.admin().FDelete(lock_path(s));
  } else if (st.status == QMAPI::lockedbyother) {
    return s.fail(kExitRemote, "locked by " + holder(st) + " (--force releases it anyway)", 0);
  } else {
    if (s.out().json()) s.out().emit(state_json("release", st));
    else if (!s.globals().quiet) s.out().line("not locked");
    return kExitOk;
  }
  // A lock file that someone else removed meanwhile is released all the
  // same.
  if (!ok && errno == ENOENT && s.admin().GetState() == QMAPI::connected) ok = true;
  if (!ok) return s.command_fail("cannot release the lock", " (the firewall's rm failed)");
  LockState after;
  after.status = QMAPI::unlocked;
  if (s.out().json()) s.out().emit(state_json("release", after));
  else if (!s.globals().quiet) s.out().line("released the lock of " + holder(st));
  return kExitOk;
}

const OptionSpec kForce = {"force", 'f', nullptr, "act even when someone else holds the lock"};

const CommandRegistrar registrar({
    {.name = "lock status",
     .summary = "Tell who holds the configuration lock",
     .details = "Example:\n  qmc -H fw1 lock status\n",
     .run = run_status},
    {.name = "lock take",
     .operands = "[--force]",
     .summary = "Take the configuration lock in the name of this workstation",
     .details = "Programs on other workstations see the lock held until it is released.\n"
                "\nExample:\n  qmc -H fw1 lock take\n",
     .options = {kForce},
     .run = run_take},
    {.name = "lock release",
     .operands = "[--force]",
     .summary = "Give up this workstation's configuration lock",
     .details = "Example:\n  qmc -H fw1 lock release\n",
     .options = {kForce},
     .run = run_release},
});

}  // namespace
