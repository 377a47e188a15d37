// Copies a file from a firewall with a progress line on standard error.  The
// copy arrives under a temporary name and replaces LOCAL only when it is
// complete, so a failure leaves LOCAL as it was.
//
//   QMAPI_PASSWORD=... pull HOST[:PORT] REMOTE LOCAL
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "example.h"
#include "qmapi/qmadmin.h"

namespace {

// Redraws one line on a terminal at most ten times a second; elsewhere
// (a log, a pipe) prints a line at each quarter.
class ProgressLine {
 public:
  explicit ProgressLine(std::string name) : name_(std::move(name)), tty_(isatty(STDERR_FILENO)) {}

  bool Update(unsigned long long done, unsigned long long total) {
    int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    auto now = std::chrono::steady_clock::now();
    if (tty_) {
      if (percent != 100 && drawn_ && now - last_ < std::chrono::milliseconds(100)) return true;
      std::fprintf(stderr, "\r%s  %3d%%  %llu of %llu bytes", name_.c_str(), percent, done, total);
      drawn_ = true;
    } else if (percent / 25 > shown_ / 25 || !drawn_) {
      std::fprintf(stderr, "%s  %3d%%  %llu of %llu bytes\n", name_.c_str(), percent, done, total);
      shown_ = percent;
      drawn_ = true;
    }
    last_ = now;
    return true;  // false would cancel the copy
  }

  ~ProgressLine() {
    if (tty_ && drawn_) std::fputc('\n', stderr);
  }

 private:
  std::string name_;
  bool tty_;
  bool drawn_ = false;
  int shown_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

int main(int argc, char** argv) {
  example::ProgramName() = "pull";
  example::Arguments args;
  example::Target target;
  if (!example::ParseArguments(argc, argv, {}, args) || args.operands.size() != 3 ||
      !example::ParseTarget(args.operands[0], target)) {
    std::fprintf(stderr, "usage: pull [--password-file FILE] HOST[:PORT] REMOTE LOCAL\n"
                         "The password comes from the file or from QMAPI_PASSWORD.\n");
    return example::kUsage;
  }
  const std::string& remote = args.operands[1];
  const std::string& local = args.operands[2];
  std::string password;
  if (int status = example::ReadPassword(args, password)) return status;

  FirewallAdmin admin;
  int status = example::Connect(admin, target, password);
  example::Wipe(password);
  if (status != example::kOk) return status;

  try {
    bool ok;
    int err;
    {
      ProgressLine line(remote);
      ok = admin.FPullAtomic(remote, local, /*text=*/false,
                             [&line](unsigned long long done, unsigned long long total) {
                               return line.Update(done, total);
                             });
      err = errno;
    }
    if (!ok) {
      errno = err;
      if (admin.GetState() == QMAPI::connected) {
        // The firewall answered: either it refused the file, or the file
        // is there and this side could not take it.
        switch (err) {
          case ENOENT: case EISDIR: case EACCES: case EROFS: case ENOSPC: case EDQUOT: {
            struct stat st;
            bool remote_file = admin.FStat(remote, st) && S_ISREG(st.st_mode);
            errno = err;
            if (remote_file) return example::Fail(example::kFailed, "cannot write " + local, err);
            break;
          }
          default:
            break;
        }
      }
      return example::RequestFailed(admin, "cannot copy " + remote);
    }
    std::printf("%s -> %s\n", remote.c_str(), local.c_str());
    admin.Disconnect();
    return example::kOk;
  } catch (const QVException& e) {
    return example::ConnectionBroke(e);
  }
}
