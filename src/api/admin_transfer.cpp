// Whole-file copies that never leave a half-written file under the final
// name, and commands whose output is captured and brought back.
//
// A copy is written under a temporary name beside its destination and
// renamed over it only once it is known to be complete.  A broken
// connection, a failed request or a cancel from the caller's progress
// callback removes the temporary file and leaves the destination as it was.
// Unlike the plain copies these members do not raise on a broken
// connection: they must clean up after it, and a caller that runs
// unattended wants one outcome, false with errno.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/admin_internal.h"
#include "api/scratch_name.h"
#include "api/shell_quote.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "support/msglog.h"
#include "support/platform/localfile.h"

using admin_internal::ErrnoKeeper;
using admin_internal::shared_load;

namespace {

constexpr size_t kCopyBlock = 4096;
// A command's captured output is held in memory whole.
constexpr size_t kMaxShellOutput = 64u << 20;

bool connection_broken(int state) {
  return state == QMAPI::connection_lost || state == QMAPI::not_responding;
}

// The errno of a request that raised because the connection broke: the
// request's own when it still names a network failure, otherwise the one
// that fits the state the error mapping chose.
void errno_after_raise(int state) {
  switch (errno) {
    case EPIPE:
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ESHUTDOWN:
    case ECONNREFUSED:
    case EIO:
    case ENODEV:
    case ETIMEDOUT:
    case ECANCELED:
      return;
    default:
      errno = state == QMAPI::not_responding ? ETIMEDOUT : ECONNRESET;
  }
}

// Everything up to and including the last "/" or "\" of a remote path.
std::string remote_directory(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string remote_base(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class LocalFd {
 public:
  explicit LocalFd(int fd) : fd_(fd) {}
  ~LocalFd() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      plat_local_close(fd_);
    }
  }
  LocalFd(const LocalFd&) = delete;
  LocalFd& operator=(const LocalFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { plat_stage_abort(&staged_); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  plat_staged_file* get() { return &staged_; }

 private:
  plat_staged_file staged_;
};

}  // namespace

bool FirewallAdmin::FPushAtomic(const std::string& local, const std::string& remote, bool text,
                                const QMAPI::Progress& progress, std::string* leftover) {
  if (leftover != nullptr) leftover->clear();
  if (!shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  const bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  LocalFd in(plat_local_open_read(local.c_str()));
  if (in.get() < 0) {
    msglog("352 Copy to the firewall: cannot read the local file %s: %m", local.c_str());
    return false;
  }
  uint64_t total = 0;
  if (plat_local_size(in.get(), &total) != 0) total = 0;

  // Beside the destination, so that the rename stays within one file
  // system; hidden from a plain listing on a Unix firewall.
  const std::string temp =
      remote_directory(remote) + "." + remote_base(remote) + ".qmtmp." + scratch_name::token();
  bool temp_exists = false;
  bool raised = false;
  bool ok = false;
  try {
    ok = [&]() {
      struct stat old {};
      const bool replaces = StatRequest(remote, old);
      if (replaces && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return false;
      }

      uint64_t sent = 0, stored = 0;
      {
        FirewallFile file(*this);
        // An open whose reply is lost to a broken connection may have
        // created the file: until the firewall says no, it is there.
        temp_exists = true;
        if (!file.FOpen(temp, text ? "w" : "wb")) {
          temp_exists = false;
          return false;
        }
        char block[kCopyBlock];
        for (;;) {
          long n = plat_local_read(in.get(), block, sizeof block);
          if (n < 0) {
            ErrnoKeeper keep;
            file.FClose();
            return false;
          }
          if (n == 0) break;
          if (file.FWrite(block, static_cast<int>(n)) != n) {
            if (errno == 0) errno = EIO;
            ErrnoKeeper keep;
            file.FClose();
            return false;
          }
          sent += static_cast<uint64_t>(n);
          stored += static_cast<uint64_t>(n);
          // A Windows NT firewall stores each line end of a text file as
          // CR LF.
          if (text && nt)
            for (long i = 0; i < n; ++i)
              if (block[i] == '\n') ++stored;
          if (progress && !progress(sent, total > sent ? total : sent)) {
            file.FClose();
            errno = ECANCELED;
            return false;
          }
        }
        if (!file.FClose()) return false;
      }

      struct stat written {};
      if (!StatRequest(temp, written)) return false;
      if (static_cast<uint64_t>(written.st_size) != stored) {
        errno = EIO;
        return false;
      }

      if (!PlaceTemporary(temp, remote, stored, replaces, static_cast<unsigned>(old.st_mode)))
        return false;
      temp_exists = false;
      return true;
    }();
  } catch (const QVException&) {
    errno_after_raise(shared_load(m_State));
    raised = true;
  }
  if (ok) return true;

  ErrnoKeeper keep;
  msglog("353 Copy of %s to the firewall's %s not completed: %m; the old file is kept",
         local.c_str(), remote.c_str());
  if (!temp_exists) return false;
  // On a connection that broke, another request would only wait out the
  // time-out again: the caller removes the file on a new connection.
  bool removed = false;
  if (!raised && !connection_broken(shared_load(m_State))) {
    try {
      struct stat st {};
      removed = FDelete(temp) && !StatRequest(temp, st);
    } catch (const QVException&) {
    }
  }
  if (!removed) {
    msglog("354 Temporary file %s left on the firewall", temp.c_str());
    if (leftover != nullptr) *leftover = temp;
  }
  return false;
}

bool FirewallAdmin::PlaceTemporary(const std::string& temp, const std::string& remote,
                                   unsigned long long stored, bool replaces, unsigned old_mode) {
  const bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  // A new file would get the creation mode of the open request; the
  // replaced file's permission bits are carried over where the
  // firewall's system has them.
  if (replaces && !nt) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(old_mode & 07777));
    std::string command = std::string("chmod ") + mode + " ";
    int status = -1;
    if (!shell_quote::append_path(command, temp, false) || !Shell(command, &status))
      return false;
    if (status != 0) {
      errno = EPERM;
      return false;
    }
  }

  // Both kinds of firewall take the Unix-style word; a rename replaces
  // the destination in one step.  The firewall's answer to a command is
  // not a reliable exit status on every system, so the outcome is
  // checked instead: the temporary name gone, the destination of the
  // size that was written.
  std::string command = "mv ";
  if (!shell_quote::append_path(command, temp, nt)) return false;
  command += ' ';
  if (!shell_quote::append_path(command, remote, nt)) return false;
  if (!Shell(command, nullptr)) return false;
  struct stat placed {};
  if (StatRequest(temp, placed) || !StatRequest(remote, placed) ||
      static_cast<unsigned long long>(placed.st_size) != stored) {
    if (connection_broken(shared_load(m_State))) return false;
    errno = EIO;
    return false;
  }
  return true;
}

bool FirewallAdmin::FPullAtomic(const std::string& remote, const std::string& local, bool text,
                                const QMAPI::Progress& progress) {
  if (!shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  StagedFile staged;
  if (plat_stage_begin(local.c_str(), staged.get()) != 0) {
    msglog("355 Copy from the firewall: cannot write beside the local file %s: %m", local.c_str());
    return false;
  }
  bool ok = false;
  try {
    ok = [&]() {
      FirewallFile file(*this);
      if (!file.FOpen(remote, text ? "r" : "rb")) return false;
      const long opened_size = file.FSize();
      const uint64_t total = opened_size > 0 ? static_cast<uint64_t>(opened_size) : 0;
      char block[kCopyBlock];
      for (;;) {
        int n = file.FRead(block, sizeof block);
        if (n == 0) break;
        if (n < 0 || plat_local_write(staged.get()->fd, block, static_cast<size_t>(n)) != 0) {
          ErrnoKeeper keep;
          file.FClose();
          return false;
        }
        // The firewall's position counts stored bytes, so that the progress
        // of a text copy reaches the stored size too.
        long at = file.FTell();
        uint64_t done = at > 0 ? static_cast<uint64_t>(at) : 0;
        if (progress && !progress(done, total > done ? total : done)) {
          file.FClose();
          errno = ECANCELED;
          return false;
        }
      }
      const long end = file.FTell();
      if (!file.FClose()) return false;
      // The whole file arrived when the end was reached at the size the
      // firewall gave, at the open or now (a file that grows while it is
      // read, such as a log, is complete as of now).
      if (end != opened_size) {
        struct stat now {};
        if (!StatRequest(remote, now)) return false;
        if (static_cast<long>(now.st_size) != end) {
          errno = EIO;
          return false;
        }
      }
      return true;
    }();
  } catch (const QVException&) {
    errno_after_raise(shared_load(m_State));
  }
  if (ok && plat_stage_commit(staged.get()) == 0) return true;
  msglog("356 Copy of the firewall's %s to %s not completed: %m; the old file is kept",
         remote.c_str(), local.c_str());
  return false;
}

bool FirewallAdmin::ShellOutput(const std::string& command, int* result, std::string& output) {
  output.clear();
  if (!shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  const bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  const std::string scratch = scratch_name::in(m_Info.m_ConfigDir, "sh", ".out");
  std::string line;
  if (nt) {
    line = command + " > ";
    if (!shell_quote::append_word(line, scratch, true)) return false;
  } else {
    // A group, so that every command of a list or pipeline is captured; the
    // line break ends a trailing comment or an unterminated last command.
    line = "{ " + command + "\n} > ";
    if (!shell_quote::append_word(line, scratch, false)) return false;
  }
  line += " 2>&1";

  int value = -1;
  bool ok = false;
  bool ran = false;
  try {
    ran = Shell(line, &value);
    ok = ran && [&]() {
      FirewallFile file(*this);
      if (!file.FOpen(scratch, "r")) return false;
      char block[kCopyBlock];
      for (;;) {
        int n = file.FRead(block, sizeof block);
        if (n == 0) break;
        if (n < 0 || output.size() + static_cast<size_t>(n) > kMaxShellOutput) {
          if (n > 0) errno = EFBIG;
          ErrnoKeeper keep;
          file.FClose();
          return false;
        }
        output.append(block, static_cast<size_t>(n));
      }
      return file.FClose();
    }();
  } catch (const QVException&) {
    errno_after_raise(shared_load(m_State));
  }
  if (result != nullptr) *result = value;
  if (!connection_broken(shared_load(m_State))) {
    ErrnoKeeper keep;
    try {
      FDelete(scratch);
    } catch (const QVException&) {
    }
  }
  if (!ok) msglog("357 Command output from the firewall not read: %m");
  return ok;
}
