// Changes one configuration file of a firewall the careful way: under the
// configuration lock, so that no other administrator changes it meanwhile;
// with a copy of the old file kept beside it ("REMOTE.before"); replaced in
// one step; and put back when the gateway does not take the new
// configuration.  The lock is released in every case.
//
//   QMAPI_PASSWORD=... change_config HOST[:PORT] LOCAL-FILE REMOTE-FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "example.h"
#include "qmapi/qmadmin.h"

namespace {

// Holds the configuration lock from a successful Take to the end of the
// scope.
class ConfigurationLock {
 public:
  explicit ConfigurationLock(FirewallAdmin& admin) : admin_(admin) {}
  ~ConfigurationLock() {
    try {
      Release();
    } catch (const QVException&) {
      // The connection broke: the lock names this process, which ends
      // soon, so the next program on this workstation finds it stale.
    }
  }

  // kOk, or the status of the failure, which it has printed.
  int Take() {
    std::string host, pid;
    if (admin_.CheckAccess(host, pid, true) == QMAPI::lockedbyother) {
      return example::Fail(example::kFailed,
                           "not changed: process " + pid + " on " + host + " holds the configuration lock", 0);
    }
    if (!admin_.SetAccess(QMAPI::readwrite)) {
      return example::RequestFailed(admin_, "cannot take the configuration lock");
    }
    held_ = true;
    return example::kOk;
  }

  bool Release() {
    if (!held_) return true;
    held_ = false;
    if (admin_.SetAccess(QMAPI::readonly)) return true;
    example::RequestFailed(admin_, "cannot release the configuration lock");
    return false;
  }

 private:
  FirewallAdmin& admin_;
  bool held_ = false;
};

int Change(FirewallAdmin& admin, const std::string& local, const std::string& remote) {
  ConfigurationLock lock(admin);
  if (int status = lock.Take()) return status;

  const std::string backup = remote + ".before";
  bool had_old = admin.FExists(remote);
  if (had_old && !admin.FCopy(remote, backup)) {
    return example::RequestFailed(admin, "not changed: cannot keep a copy of " + remote);
  }
  if (!admin.FPushAtomic(local, remote, /*text=*/false)) {
    return example::RequestFailed(admin, "not changed: cannot replace " + remote);
  }
  if (!admin.GatewayReconfigure()) {
    int status = example::RequestFailed(admin, "the gateway did not take the new " + remote);
    if (had_old && admin.FMove(backup, remote) && admin.GatewayReconfigure()) {
      std::fprintf(stderr, "change_config: the old %s is back in place\n", remote.c_str());
    } else {
      example::RequestFailed(admin, "could not put the old " + remote + " back");
    }
    return status;
  }
  if (!lock.Release()) return example::kFailed;
  if (had_old) std::printf("%s replaced, the old one kept as %s; the gateway took it\n", remote.c_str(), backup.c_str());
  else std::printf("%s created; the gateway took it\n", remote.c_str());
  return example::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  example::ProgramName() = "change_config";
  example::Arguments args;
  example::Target target;
  if (!example::ParseArguments(argc, argv, {}, args) || args.operands.size() != 3 ||
      !example::ParseTarget(args.operands[0], target)) {
    std::fprintf(stderr, "usage: change_config [--password-file FILE] HOST[:PORT] LOCAL-FILE REMOTE-FILE\n"
                         "The password comes from the file or from QMAPI_PASSWORD.\n");
    return example::kUsage;
  }
  const std::string& local = args.operands[1];
  const std::string& remote = args.operands[2];
  // A local file that cannot be read is found before anything changes.
  int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return example::Fail(example::kFailed, "cannot read " + local, errno);
  close(fd);

  std::string password;
  if (int status = example::ReadPassword(args, password)) return status;
  FirewallAdmin admin;
  int status = example::Connect(admin, target, password);
  example::Wipe(password);
  if (status != example::kOk) return status;
  try {
    status = Change(admin, local, remote);
  } catch (const QVException& e) {
    return example::ConnectionBroke(e);
  }
  admin.Disconnect();
  return status;
}
