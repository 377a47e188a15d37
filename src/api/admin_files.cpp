// Shell and file-system commands of the administration object.  Everything
// but the status requests and the whole-file copies is a command line run on
// the firewall; every path in it is quoted for the firewall's system.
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
// which both kinds of firewall accept.
static bool run_path_command(FirewallAdmin& admin, bool nt, const char* word,
                             const std::string& a, const std::string* b) {
  std::string command = word;
  command += ' ';
  if (!shell_quote::append_path(command, a, nt)) return false;
  if (b != nullptr) {
    command += ' ';
    if (!shell_quote::append_path(command, *b, nt)) return false;
  }
  return admin.Shell(command, nullptr);
}

bool FirewallAdmin::FDelete(const std::string& path) {
  return run_path_command(*this, m_Info.m_SystemType == QMAPI::system_windows_nt, "rm", path,
                          nullptr);
}

bool FirewallAdmin::FCopy(const std::string& from, const std::string& to) {
  return run_path_command(*this, m_Info.m_SystemType == QMAPI::system_windows_nt, "cp", from, &to);
}

bool FirewallAdmin::FMove(const std::string& from, const std::string& to) {
  return run_path_command(*this, m_Info.m_SystemType == QMAPI::system_windows_nt, "mv", from, &to);
}

bool FirewallAdmin::FRename(const std::string& from, const std::string& to) {
  if (m_Info.m_SystemType != QMAPI::system_windows_nt)
    return run_path_command(*this, false, "mv", from, &to);
  std::string command = "cmd /c rename ";
  if (!shell_quote::append_word(command, from, true)) return false;
  command += ' ';
  if (!shell_quote::append_word(command, to, true)) return false;
  return Shell(command, nullptr);
}

bool FirewallAdmin::FTouch(const std::string& path) {
  if (m_Info.m_SystemType != QMAPI::system_windows_nt)
    return run_path_command(*this, false, "touch", path, nullptr);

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
  if (!Shell(command, nullptr)) return false;

  // Replace the original only by a complete copy.
  struct stat original {}, copied {};
  bool complete = FStat(path, original) && FStat(copy, copied);
  if (complete && original.st_size != copied.st_size) {
    errno = EIO;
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
  return run_path_command(*this, m_Info.m_SystemType == QMAPI::system_windows_nt, "mkdir", path,
                          nullptr);
}

bool FirewallAdmin::FDeleteDir(const std::string& path, bool recursive) {
  return run_path_command(*this, m_Info.m_SystemType == QMAPI::system_windows_nt,
                          recursive ? "rm -rf" : "rmdir", path, nullptr);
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
