// Shell and file-system commands of the administration object.  Everything
// but the status requests and the whole-file copies is a command line run on
// the firewall; every path in it is quoted for the firewall's system.  Shell
// reports any exit status as a command that ran; the file commands judge it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "api/admin_internal.h"
#include "api/scratch_name.h"
#include "api/shell_quote.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"

using admin_internal::ErrnoKeeper;

namespace {

constexpr size_t kCopyBlock = 4096;
// A listing of more names than this fails with EMSGSIZE: no directory of a
// firewall holds that many, and a hostile peer must not make it grow for
// ever.
constexpr size_t kMaxEnumNames = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using LocalFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool FirewallAdmin::Shell(const std::string& command, int* result) {
  if (!admin_internal::shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  int value = -1;
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] {
        value = rem_system(static_cast<int>(m_FileSystemHandle), command.c_str());
      }))
    errno = EACCES;
  else if (value < 0)
    UpdateStateFromError(true);
  if (result != nullptr) *result = value;
  return value >= 0;
}

// "<word> <path>" and "<word> <path> <path>" for the Unix-style command words,
// which both kinds of firewall accept.  false with EINVAL for a path that
// cannot be quoted.
static bool path_command(std::string& command, bool nt, const char* word, const std::string& a,
                         const std::string* b) {
  command = word;
  command += ' ';
  if (!shell_quote::append_path(command, a, nt)) return false;
  if (b != nullptr) {
    command += ' ';
    if (!shell_quote::append_path(command, *b, nt)) return false;
  }
  return true;
}

// The firewall reports a command's exit status but not why it failed.
// Status requests made after the failure tell that much, and each member
// names what it looks at; a failure they cannot explain gives this errno.
// (It is no request's failure: the connection's state is left as it is.)
constexpr int kCommandFailed = EIO;

// The errno that `path` explains a failed command with: the status
// request's own when the firewall cannot give the path's status (ENOENT for
// a missing one), otherwise `directory` or `other` by what the path is.
static int errno_by_status(FirewallAdmin& admin, const std::string& path, int directory,
                           int other) {
  struct stat st {};
  if (!admin.FStat(path, st)) return errno != 0 ? errno : kCommandFailed;
  return S_ISDIR(st.st_mode) ? directory : other;
}

// The same for a path that the command was to create: `there` when it
// exists; when it does not, what its directory explains (ENOENT when that
// is missing too, ENOTDIR when it is a file).
static int errno_for_new(FirewallAdmin& admin, const std::string& path, bool nt, int there) {
  int err = errno_by_status(admin, path, there, there);
  if (err != ENOENT) return err;
  const char* separators = nt ? "/\\" : "/";
  std::string parent = path;
  auto trim = [&] {
    while (parent.size() > 1 && std::strchr(separators, parent.back()) != nullptr)
      parent.pop_back();
  };
  trim();
  size_t cut = parent.find_last_of(separators);
  // A name in the working directory or the root, which exist.
  if (cut == std::string::npos || cut == 0) return kCommandFailed;
  parent.resize(cut);
  trim();
  if (nt && parent.size() == 2 && parent[1] == ':') return kCommandFailed;
  return errno_by_status(admin, parent, kCommandFailed, ENOTDIR);
}

// Runs a composed command.  true when it exited with status 0; false with
// Shell()'s errno when it did not run, or with the errno `explain` finds
// when it ran and failed.
template <typename Explain>
static bool run_checked(FirewallAdmin& admin, const std::string& command, Explain explain) {
  int status = -1;
  if (!admin.Shell(command, &status)) return false;
  if (status == 0) return true;
  int err = explain();
  errno = err;
  return false;
}

bool FirewallAdmin::FDelete(const std::string& path) {
  std::string command;
  if (!path_command(command, m_Info.m_SystemType == QMAPI::system_windows_nt, "rm", path, nullptr))
    return false;
  return run_checked(*this, command,
                     [&] { return errno_by_status(*this, path, EISDIR, kCommandFailed); });
}

bool FirewallAdmin::FCopy(const std::string& from, const std::string& to) {
  std::string command;
  if (!path_command(command, m_Info.m_SystemType == QMAPI::system_windows_nt, "cp", from, &to))
    return false;
  return run_checked(*this, command,
                     [&] { return errno_by_status(*this, from, EISDIR, kCommandFailed); });
}

bool FirewallAdmin::FMove(const std::string& from, const std::string& to) {
  std::string command;
  if (!path_command(command, m_Info.m_SystemType == QMAPI::system_windows_nt, "mv", from, &to))
    return false;
  return run_checked(*this, command,
                     [&] { return errno_by_status(*this, from, kCommandFailed, kCommandFailed); });
}

bool FirewallAdmin::FRename(const std::string& from, const std::string& to) {
  std::string command;
  if (m_Info.m_SystemType != QMAPI::system_windows_nt) {
    if (!path_command(command, false, "mv", from, &to)) return false;
  } else {
    command = "cmd /c rename ";
    if (!shell_quote::append_word(command, from, true)) return false;
    command += ' ';
    if (!shell_quote::append_word(command, to, true)) return false;
  }
  return run_checked(*this, command,
                     [&] { return errno_by_status(*this, from, kCommandFailed, kCommandFailed); });
}

bool FirewallAdmin::FTouch(const std::string& path) {
  if (m_Info.m_SystemType != QMAPI::system_windows_nt) {
    std::string command;
    if (!path_command(command, false, "touch", path, nullptr)) return false;
    return run_checked(*this, command,
                       [&] { return errno_for_new(*this, path, false, kCommandFailed); });
  }

  // No touch on Windows NT.  A missing file is created empty by opening it
  // for appending, which cannot truncate one that appears meanwhile.
  if (!FExists(path)) {
    FirewallFile created(*this);
    return created.FOpen(path, "ab") && created.FClose();
  }
  // An existing one is copied next to itself, and the copy takes the
  // original's place.
  const std::string copy = path + ".tmp";
  std::string command = "cmd /c type ";
  if (!shell_quote::append_word(command, path, true)) return false;
  command += " > ";
  if (!shell_quote::append_word(command, copy, true)) return false;
  int status = -1;
  if (!Shell(command, &status)) return false;

  // Replace the original only by a complete copy.  A failed copy command
  // may still have left an empty or partial file.
  struct stat original {}, copied {};
  bool complete = status == 0 && FStat(path, original) && FStat(copy, copied);
  if (status != 0 || (complete && original.st_size != copied.st_size)) {
    errno = kCommandFailed;
    complete = false;
  }
  if (!complete) {
    ErrnoKeeper keep;
    FDelete(copy);
    return false;
  }
  if (!FDelete(path)) {
    ErrnoKeeper keep;
    FDelete(copy);
    return false;
  }
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return FRename(copy, name);
}

bool FirewallAdmin::FEnum(const std::string& pattern, std::vector<std::string>& names) {
  bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  // Named for this call alone: another client listing on the same firewall
  // at the same time must not read or remove it.
  const std::string scratch = scratch_name::in(m_Info.m_ConfigDir, "ls", ".out");
  const std::string own_name = scratch.substr(scratch.find_last_of('/') + 1);
  std::string command = "ls -1 ";
  if (!shell_quote::append_pattern(command, pattern, nt)) return false;
  command += " > ";
  if (!shell_quote::append_word(command, scratch, nt)) return false;
  // "ls" exits non-zero when nothing matches, which is an empty listing,
  // not a failure: the listing file tells.
  if (!Shell(command, nullptr)) return false;

  // Collected apart, so that a failure (or a broken connection, which
  // raises) leaves the caller's names as they were.
  std::vector<std::string> found;
  {
    FirewallFile listing(*this);
    if (!listing.FOpen(scratch, "r")) {
      ErrnoKeeper keep;
      FDelete(scratch);
      return false;
    }
    const char* not_found = nt ? "File Not Found" : "No such file";
    const size_t not_found_len = std::strlen(not_found);
    std::string line;
    int n;
    while ((n = listing.FGets(line)) > 0) {
      if (line.compare(0, not_found_len, not_found) == 0) continue;
      if (found.size() == kMaxEnumNames) {
        errno = EMSGSIZE;
        n = -1;
        break;
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      size_t slash = line.find_last_of("/\\");
      if (slash != std::string::npos) line.erase(0, slash + 1);
      // A Windows NT firewall creates the output file before it lists, so
      // a pattern may match it.
      if (line == own_name) continue;
      found.push_back(line);
    }
    bool complete = n == 0 && listing.FEof();
    int err = complete ? 0 : errno;
    if (!listing.FClose() && complete) {
      complete = false;
      err = errno;
    }
    if (!complete) {
      FDelete(scratch);
      errno = err != 0 ? err : EIO;
      return false;
    }
  }
  FDelete(scratch);
  names.insert(names.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return true;
}

bool FirewallAdmin::FEnum(const std::string& pattern, std::list<std::string*>& names) {
  std::vector<std::string> found;
  if (!FEnum(pattern, found)) return false;
  std::list<std::string*> added;
  try {
    for (std::string& name : found) {
      auto copy = std::make_unique<std::string>(std::move(name));
      added.push_back(copy.get());
      copy.release();
    }
  } catch (const std::bad_alloc&) {
    for (std::string* s : added) delete s;
    errno = ENOMEM;
    return false;
  }
  names.splice(names.end(), added);
  return true;
}

bool FirewallAdmin::StatRequest(const std::string& path, struct stat& status) {
  if (!admin_internal::shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  int rc = -1;
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex, [&] {
        rc = rem_stat(static_cast<int>(m_FileSystemHandle), path.c_str(), &status);
      }))
    return false;
  if (rc < 0) {
    UpdateStateFromError(true);
    return false;
  }
  return true;
}

bool FirewallAdmin::FStat(const std::string& path, struct stat& status) {
  if (!StatRequest(path, status)) return false;
  // The reply carries only the modification time; the other two end up
  // equal to the offset.
  for (time_t* t : {&status.st_mtime, &status.st_atime, &status.st_ctime}) {
    long v = static_cast<long>(*t);
    RemoteTimeToLocalTime(v);
    *t = v;
  }
  return true;
}

bool FirewallAdmin::FExists(const std::string& path) {
  struct stat status {};
  return StatRequest(path, status);
}

bool FirewallAdmin::FCreateDir(const std::string& path) {
  const bool nt = m_Info.m_SystemType == QMAPI::system_windows_nt;
  std::string command;
  if (!path_command(command, nt, "mkdir", path, nullptr)) return false;
  return run_checked(*this, command, [&] { return errno_for_new(*this, path, nt, EEXIST); });
}

bool FirewallAdmin::FDeleteDir(const std::string& path, bool recursive) {
  std::string command;
  if (!path_command(command, m_Info.m_SystemType == QMAPI::system_windows_nt,
                    recursive ? "rm -rf" : "rmdir", path, nullptr))
    return false;
  // rmdir fails on a directory that is still there mostly because it holds
  // something, which ENOTEMPTY reports.  Telling the rarer causes
  // (permissions, a directory in use) apart would take a listing, and
  // "ls -1" does not show every entry.
  return run_checked(*this, command, [&] {
    return errno_by_status(*this, path, recursive ? kCommandFailed : ENOTEMPTY,
                           recursive ? kCommandFailed : ENOTDIR);
  });
}

bool FirewallAdmin::FPush(const std::string& local, const std::string& remote, bool text) {
  LocalFile in(std::fopen(local.c_str(), text ? "r" : "rb"));
  if (!in) return false;
  FirewallFile file(*this);
  if (!file.FOpen(remote, text ? "w" : "wb")) return false;

  bool ok = true;
  char block[kCopyBlock];
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, in.get());
    if (n > 0 && file.FWrite(block, static_cast<int>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
    if (n < sizeof block) {
      // A local read error ends the copy as a failure, not as its end.
      if (std::ferror(in.get())) {
        if (errno == 0) errno = EIO;
        ok = false;
      }
      break;
    }
  }
  ErrnoKeeper keep;
  if (!file.FClose()) ok = false;
  return ok;
}

bool FirewallAdmin::FPull(const std::string& remote, const std::string& local, bool text) {
  LocalFile out(std::fopen(local.c_str(), text ? "w" : "wb"));
  if (!out) {
    errno = ENOENT;
    return false;
  }
  FirewallFile file(*this);
  if (!file.FOpen(remote, text ? "r" : "rb")) return false;

  bool ok = true;
  char block[kCopyBlock];
  for (;;) {
    int n = file.FRead(block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      // A read that fails half-way leaves a truncated copy: say so.
      ok = false;
      break;
    }
    if (std::fwrite(block, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      if (errno == 0) errno = EIO;
      ok = false;
      break;
    }
  }
  ErrnoKeeper keep;
  file.FClose();
  if (std::fclose(out.release()) != 0) ok = false;
  return ok;
}
