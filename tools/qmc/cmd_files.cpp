// File commands: ls, stat, cat, push, pull, cp, mv, rename, rm, touch, mkdir,
// rmdir.
//
// The library's file commands fail when the command they run on the
// firewall exits non-zero, with the errno that a status request of the path
// explains, or EIO when it explains nothing (Session::command_fail).  The
// checks made here before a command give the messages that name the path
// (a missing source, a directory where a file is expected) and keep "rm -f"
// and "mkdir -p" from failing on what is already as wanted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "command.h"
#include "interrupt.h"
#include "progress.h"
#include "qmapi/qmfile.h"
#include "qmapi/qmtransfer.h"
#include "qmapi/qvutil.h"
#include "session.h"
#include "sys.h"

namespace {

// Suffix handed to Session::command_fail when creating a remote directory fails, by push -r and
// mkdir alike, to explain a failure for which the library gave no errno of its own.
const char* const kMkdirFailed = " (the firewall's mkdir failed)";

// Works on a copy so that trailing separators can be dropped without touching the caller's path;
// both '/' and '\\' count as separators.
std::string base_name(const std::string& path) {
  // For example "/etc/fw/" loses its last '/' and gives "fw"; a lone "/" is kept, and what follows
  // its only slash is the empty string, so "/" gives "".
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Unlike base_name, trailing separators are not stripped, so "a/b/" gives "a/b"; a bare name gives
// "", which callers turn into "." for the current directory, and "/x" gives "/".
std::string dir_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty directory leaves the name alone, so listings of a bare pattern keep relative names; a
// '/' is added unless the directory already ends in one.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The "type" field of stat_json; devices, FIFOs and sockets all come out as "other".
const char* type_name(unsigned mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

// The struct is zeroed first so that a failed FStat leaves no stale fields behind; on false
// callers read errno, which missing() turns into ENOENT when the library left it 0.
bool remote_stat(Session& s, const std::string& path, struct stat& st) {
  memset(&st, 0, sizeof st);
  return s.admin().FStat(path, st);
}

// Any failure of the status request counts as "not a directory", so a missing path and a plain
// file look alike here.
bool is_remote_dir(Session& s, const std::string& path) {
  struct stat st;
  return remote_stat(s, path, st) && S_ISDIR(st.st_mode);
}

// The mode is given as the permission and special bits in four octal digits: st_mode 0100644
// masked with 07777 is 0644 and prints "0644"; a setuid 04755 prints "4755".
Json stat_json(const std::string& name, const std::string& path, const struct stat& st) {
  Json j = Json::object();
  // run_stat passes "" because the path already names the file, so the object then has no "name"
  // key.
  if (!name.empty()) j.set("name", name);
  j.set("path", path);
  j.set("type", type_name(st.st_mode));
  j.set("size", static_cast<long long>(st.st_size));
  char octal[16];
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  j.set("mode", octal);
  j.set("permissions", mode_text(st.st_mode));
  j.set("mtime", iso_time(st.st_mtime));
  // The time appears twice, as ISO text and as raw seconds, so scripts need not parse the text.
  j.set("mtime_epoch", static_cast<long long>(st.st_mtime));
  return j;
}

// Column order matches the Table headers in run_ls and run_stat: mode text, size, local
// modification time, name.
std::vector<std::string> stat_row(const std::string& name, const struct stat& st) {
  return {mode_text(st.st_mode), std::to_string(static_cast<long long>(st.st_size)),
          local_time_text(st.st_mtime), name};
}

// The status request answers ENOENT for a missing file; anything else is
// worth its own text.
int missing(Session& s, const std::string& path) {
  // errno 0 means the library gave no reason for the failed request, which is then reported as a
  // missing file.
  if (errno == 0) errno = ENOENT;
  return s.remote_fail(path);
}

// The command's JSON list; when every item failed, the failure's own object
// is printed instead (by the caller of the command).
void emit_unless_failed(Session& s, const Json& list, int status) {
  // With --json, ls of two patterns where one fails still prints the one item found; when every
  // item failed and the list is empty, nothing is printed; a successful command with nothing to
  // show (an empty directory) prints [].
  if (s.out().json() && (status == kExitOk || list.size() > 0)) s.out().emit(list);
}

// A non-negative global setting decides alone, 1 meaning on; otherwise the bar appears only when
// neither quiet nor JSON output is asked for, the data does not go to standard output, standard
// error takes escapes and standard output is a terminal.
bool progress_wanted(const Session& s, bool to_stdout) {
  const Globals& g = s.globals();
  if (g.progress >= 0) return g.progress == 1;
  return !g.quiet && !g.json && !to_stdout && sys_terminal_escapes(2) && sys_is_terminal(1);
}

// ls --------------------------------------------------------------------

int run_ls(Session& s, const Parsed& p) {
  // --long stats every entry separately and shows them in a table; without it only names (or name
  // and path in JSON) are given.
  bool longform = p.has("long");
  std::vector<std::string> patterns = p.args;
  // No operand lists the current directory; the pattern stays empty so that join() with an empty
  // base keeps the bare names.
  if (patterns.empty()) patterns.push_back("");
  // Headings separate the listings only when several patterns are given and the output is text.
  bool headings = patterns.size() > 1 && !s.out().json();
  Json array = Json::array();
  int status = kExitOk;
  for (size_t k = 0; k < patterns.size(); ++k) {
    const std::string& pattern = patterns[k];
    // FEnum hands back heap strings that the caller owns; they are copied and deleted before ok is
    // checked, so none is left behind on a failed listing.
    std::list<std::string*> names;
    bool ok = s.admin().FEnum(pattern.empty() ? "." : pattern, names);
    std::vector<std::string> found;
    for (auto* n : names) {
      found.push_back(*n);
      delete n;
    }
    // A failed listing marks the exit status but the remaining patterns are still listed.
    if (!ok) {
      status = s.remote_fail("cannot list " + (pattern.empty() ? "." : pattern));
      continue;
    }
    // Any of '*', '?' or '[' makes the pattern a wildcard, for which an empty result is simply no
    // match rather than an error.
    bool wildcard = pattern.find_first_of("*?[") != std::string::npos;
    // An empty listing of a plain name is an error only when the name does not exist at all; an
    // existing empty directory lists nothing without complaint.
    if (found.empty() && !pattern.empty() && !wildcard && !s.admin().FExists(pattern)) {
      status = missing(s, pattern);
      continue;
    }
    std::string base;
    if (!pattern.empty() && !wildcard && is_remote_dir(s, pattern)) base = pattern;
    else base = dir_name(pattern);
    // Every heading after the first is preceded by a blank line, as with ls of several
    // directories.
    if (headings) s.out().line(std::string(k ? "\n" : "") + (pattern.empty() ? "." : pattern) + ":");
    Table table({"MODE", "SIZE", "MODIFIED", "NAME"});
    for (const auto& name : found) {
      std::string path = join(base, name);
      if (!longform) {
        if (s.out().json()) array.push(Json::object().set("name", name).set("path", path));
        else s.out().line(name);
        continue;
      }
      struct stat st;
      // An entry that cannot be stat'ed (removed since the listing, for instance) marks the status
      // while the others are still shown.
      if (!remote_stat(s, path, st)) {
        status = s.remote_fail("cannot stat " + path);
        continue;
      }
      if (s.out().json()) array.push(stat_json(name, path, st));
      else table.row(stat_row(name, st));
    }
    // Each pattern's table is printed right after its heading, not at the end.
    if (longform && !table.empty()) table.print(s.out());
  }
  // JSON for all patterns is emitted once, as one array.
  emit_unless_failed(s, array, status);
  return status;
}

// stat ------------------------------------------------------------------

int run_stat(Session& s, const Parsed& p) {
  // Text rows are collected in one table printed after every path, whereas failures are reported
  // as they occur.
  Json array = Json::array();
  Table table({"MODE", "SIZE", "MODIFIED", "PATH"});
  int status = kExitOk;
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      // A path that cannot be stat'ed is reported as missing, with the library's errno when it
      // gave one.
      status = missing(s, path);
      continue;
    }
    if (s.out().json()) array.push(stat_json("", path, st));
    else table.row(stat_row(path, st));
  }
  emit_unless_failed(s, array, status);
  if (!s.out().json() && !table.empty()) table.print(s.out());
  return status;
}

// cat -------------------------------------------------------------------

int run_cat(Session& s, const Parsed& p) {
  // Text mode ("r") lets the firewall translate line ends; --binary reads the bytes as stored.
  bool binary = p.has("binary");
  Json array = Json::array();
  int status = kExitOk;
  for (const auto& path : p.args) {
    // A fresh remote file object per path, so each path opens and closes on its own.
    FirewallFile file(s.admin());
    if (!file.FOpen(path, binary ? "rb" : "r")) {
      status = s.remote_fail("cannot open " + path);
      continue;
    }
    std::string content;
    char buf[4096];
    int n;
    // FRead returns the bytes read, 0 at the end and a negative value on error; the loop stops on
    // either of the latter.
    while ((n = file.FRead(buf, sizeof buf)) > 0) {
      // JSON needs the whole content inside one object, so it is gathered; text goes out as it
      // arrives.
      if (s.out().json()) content.append(buf, static_cast<size_t>(n));
      else s.out().write(buf, static_cast<size_t>(n));
      // When the local output fails (a closed pipe, say), reading stops with n still positive, so
      // it is not reported as a read failure of the remote file.
      if (!s.out().ok()) break;
    }
    // errno is saved before FClose, which may overwrite it, and restored for remote_fail.
    int err = errno;
    file.FClose();
    if (n < 0) {
      errno = err;
      status = s.remote_fail("cannot read " + path);
      continue;
    }
    if (s.out().json()) array.push(Json::object().set("path", path).set("content", content));
  }
  emit_unless_failed(s, array, status);
  // Flushes the file contents before any later output or exit code handling.
  fflush(stdout);
  return status;
}

// push and pull ---------------------------------------------------------

struct FileCloser {
  // unique_ptr deleter that ignores a null stream.
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};

// One record per pushed source or per pull; "mode" reflects --text.
Json transfer_json(const std::string& direction, const std::string& local,
                   const std::string& remote, long long bytes, bool text, double seconds) {
  Json j = Json::object();
  j.set("direction", direction);
  j.set("local", local);
  j.set("remote", remote);
  j.set("bytes", bytes);
  j.set("mode", text ? "text" : "binary");
  j.set("seconds", seconds);
  return j;
}

// Nothing is printed with --json (the records carry the numbers) or when quiet.
void transfer_summary(Session& s, const std::string& what, long long bytes, double seconds) {
  if (s.out().json() || s.globals().quiet) return;
  // A rate over a blink of time says nothing.
  std::string rate = seconds >= 0.2 ? ", " + human_size(bytes / seconds) + "/s" : "";
  s.out().line(what + " (" + std::to_string(bytes) + " bytes" + rate + ")");
}

// Uses the monotonic clock so wall-clock changes do not skew rates; a negative nanosecond
// difference is absorbed by the sum, e.g. from 2.1 s to 3.05 s gives 1 + (-0.05) = 0.95.
double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// One progress bar for a file or a whole tree: the files already done count
// towards it.
class TransferBar {
 public:
  // total is the sum of file sizes, or -1 when check_local_source found a source that is not a
  // regular file.
  TransferBar(bool enabled, const std::string& label, long long total)
      : bar_(enabled, label, static_cast<long>(total)) {}
  // Progress within the current file; false asks the transfer to stop.
  bool at(unsigned long long done) {
    // base_ holds the bytes of files already finished, so after a 1000-byte file, 300 bytes into
    // the next shows as 1300 on the one bar.
    bar_.update(static_cast<long>(base_ + static_cast<long long>(done)));
    // Returned to the library's progress callback, so an interrupt stops the transfer at its next
    // report.
    return !interrupted();
  }
  // What a resumed transfer found already moved in the current file.
  void resumed(unsigned long long done) { bar_.resumed(static_cast<long>(base_ + static_cast<long long>(done))); }
  // Advances the base by the bytes the file actually took, so the next file's reports start after
  // it.
  void file_done(long long bytes) {
    base_ += bytes;
    bar_.update(static_cast<long>(base_));
  }
  void finish() { bar_.finish(); }
  // The sum passed to file_done; push_tree and pull_tree report it as the bytes moved.
  long long bytes() const { return base_; }

 private:
  Progress bar_;
  long long base_ = 0;
};

// Transfer settings shared by every file of one push or pull, built by transfer_options.
struct Options {
  // Text mode: the firewall translates line ends, so sizes may differ between ends.
  bool text = false;
  // Writes through push_inplace instead of an atomic replacement.
  bool inplace = false;
  // Segmented transfer (--segments, --block-size, --continue).
  bool fast = false;
  // Passed to FirewallTransfer; its progress callback is filled in per file by push_one and
  // pull_one.
  QMAPI::TransferOptions transfer;
};

// Local errors that a pull meets while writing; any other failure is the
// firewall's.
bool local_write_errno(int err) {
  // The errnos of a full disk, an exceeded quota, a read-only file system or a file too large;
  // callers treat them as local only while the connection is still up.
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EFBIG;
}

// The progress of a segmented transfer: its first report is what a resume
// found already moved.
QMAPI::Progress fast_progress_of(TransferBar& bar) {
  // The flag is shared so that every copy of the returned callback sees the first report as
  // already taken.
  auto first = std::make_shared<bool>(true);
  // The callback keeps a reference to bar, which must outlive the transfer; push_one and pull_one
  // call it only within that lifetime.
  return [&bar, first](unsigned long long done, unsigned long long) {
    // The first report is what a resume found already moved; it is recorded as such before
    // counting as ordinary progress.
    if (*first) {
      *first = false;
      bar.resumed(done);
    }
    return bar.at(done);
  };
}

// The failure of a segmented transfer, as qmc reports it.
int fast_failure(Session& s, int err, const std::string& what, const std::string& local) {
  // The checks run in order: an interrupt wins, then a changed source (ESTALE), then a directory
  // in the way, then a local write error while still connected, and everything else is blamed on
  // the firewall.
  errno = err;
  // A non-zero interrupted status means the user stopped the transfer, which is reported as such
  // instead of as its errno.
  if (int st = s.interrupted_status()) return st;
  if (err == ESTALE) {
    return s.fail(kExitRemote,
                  "cannot " + what + ": the source changed since the interrupted transfer (or "
                  "while it was copied); start again without --continue",
                  0);
  }
  if (err == EISDIR) return s.fail(kExitRemote, what + ": a directory is in the way", 0);
  // After a broken connection a local-looking errno may be a consequence of the break, so it
  // counts as local only while still connected.
  if (s.admin().GetState() == QMAPI::connected && local_write_errno(err))
    return s.local_fail("cannot write", local, err);
  // errno is set again because the calls above may have changed it and remote_fail reads it.
  errno = err;
  return s.remote_fail("cannot " + what);
}

// The local file to push, checked first so that a failure to read it is
// reported as local; total is its size.
int check_local_source(Session& s, const std::string& local, long long& total) {
  // Order matters for the message: a missing file, then a directory (pointing to push -r), then a
  // file without read permission.
  struct stat st;
  if (sys_stat(local, &st) != 0) return s.local_fail("cannot read", local, errno);
  if (S_ISDIR(st.st_mode)) return s.local_fail("use push -r for the directory", local, EISDIR);
  if (sys_access(local, R_OK) != 0) return s.local_fail("cannot read", local, errno);
  // A FIFO or device has no size to show, so the bar gets -1.
  total = S_ISREG(st.st_mode) ? st.st_size : -1;
  return kExitOk;
}

// Writes straight into the remote file, block by block.
int push_inplace(Session& s, const std::string& local, const std::string& remote,
                 const Options& o, TransferBar& bar, long long& sent) {
  // The local file is closed by FileCloser on every return path.
  std::unique_ptr<FILE, FileCloser> in(sys_fopen(local, "rb"));
  if (!in) return s.local_fail("cannot read", local, errno);
  FirewallFile file(s.admin());
  // The remote file is opened, and so truncated, before any byte is sent; a later failure leaves
  // it half-written, as --inplace warns.
  if (!file.FOpen(remote, o.text ? "w" : "wb")) return s.remote_fail("cannot create " + remote);
  char buf[4096];
  sent = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
    // A short write is treated as failure; errno is kept across FClose for remote_fail.
    if (file.FWrite(buf, static_cast<int>(n)) != static_cast<int>(n)) {
      int err = errno;
      file.FClose();
      errno = err;
      return s.remote_fail("cannot write " + remote);
    }
    sent += static_cast<long long>(n);
    // bar.at returns false on an interrupt; the remote file is closed as it stands and the
    // interrupt's status returned.
    if (!bar.at(static_cast<unsigned long long>(sent))) {
      file.FClose();
      return s.interrupted_status();
    }
  }
  // fread returns 0 both at the end and on error, so ferror tells a local read failure from the
  // end of the file.
  if (ferror(in.get())) {
    int err = errno;
    file.FClose();
    return s.local_fail("cannot read", local, err);
  }
  // The close can fail when the last data reaches the firewall, so it is checked like a write.
  if (!file.FClose()) return s.remote_fail("cannot write " + remote);
  // A text copy may legitimately change its size on the way.
  struct stat rst;
  // Binary copies must arrive byte for byte: sending 5000 bytes into a file that reports 4096
  // fails with "holds 4096 bytes after sending 5000"; a stat that fails skips the check.
  if (!o.text && remote_stat(s, remote, rst) && rst.st_size != sent) {
    return s.fail(kExitRemote,
                  remote + " holds " + std::to_string(static_cast<long long>(rst.st_size)) +
                      " bytes after sending " + std::to_string(sent),
                  0);
  }
  return kExitOk;
}

// How long a removed temporary file's name may take to go: a Windows
// firewall keeps the name of a deleted file until the last handle to it
// closes, and the session of the broken connection may still hold one for a
// moment after that connection ends.
constexpr auto kNameLingers = std::chrono::milliseconds(500);

// Whether the file is gone, or goes within kNameLingers.
bool gone_soon(FirewallAdmin& admin, const std::string& path) {
  // Polls every 50 ms for at most kNameLingers, about ten checks.
  const auto until = std::chrono::steady_clock::now() + kNameLingers;
  for (;;) {
    // FExists also answers false on a broken connection, so absence counts only while still
    // connected.
    if (!admin.FExists(path)) return admin.GetState() == QMAPI::connected;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The temporary file that a broken atomic push could not remove itself: it
// goes on a new connection, since the old one is broken or cancelled.  The
// old one is ended first: the firewall may still hold the file open for it,
// and only the end of that connection lets it close the file.
void remove_leftover(Session& s, const std::string& leftover) {
  // An empty name means the push left nothing behind.
  if (leftover.empty()) return;
  // The old connection is closed first so that the firewall can drop its handle to the file before
  // the removal.
  s.admin().Disconnect();
  bool removed = false;
  // reconnect may yield nothing, in which case the removal counts as failed and is reported below.
  if (std::unique_ptr<FirewallAdmin> fresh = s.reconnect()) {
    // A library exception during the clean-up is swallowed: the failure of the push is already
    // decided and only the warning below follows.
    try {
      removed = fresh->FDelete(leftover) && gone_soon(*fresh, leftover);
    } catch (const QVException&) {
    }
    fresh->Disconnect();
    // Clears the interruptible connection before fresh is destroyed at the end of this block.
    set_interruptible(nullptr);
  }
  // The warning names the firewall and the file so that it can be removed by hand.
  if (!removed) {
    fprintf(stderr, "qmc: %s: could not remove the temporary file %s on the firewall\n",
            s.target().label.c_str(), leftover.c_str());
  }
}

// Plain progress for the atomic transfers, which report no resumed part.
QMAPI::Progress progress_of(TransferBar& bar) {
  return [&bar](unsigned long long done, unsigned long long) { return bar.at(done); };
}

// The exit status of a push that failed with err, its reason printed.
int push_failure(Session& s, const std::string& remote, int err) {
  // Judged in order: an interrupt, a directory as target, a size mismatch (EIO while still
  // connected), then the firewall's errno.
  errno = err;
  if (int st = s.interrupted_status()) return st;
  if (err == EISDIR) return s.fail(kExitRemote, remote + " is a directory", 0);
  if (err == EIO && s.admin().GetState() == QMAPI::connected) {
    return s.fail(kExitRemote, "cannot replace " + remote + ": the firewall stored another size", 0);
  }
  return s.remote_fail("cannot replace " + remote);
}

// One file to the firewall: atomically unless --inplace.
int push_one(Session& s, const std::string& local, const std::string& remote, const Options& o,
             TransferBar& bar, long long& sent) {
  // Three ways to push: segmented (fast), in place, or atomic under a temporary name.
  long long total = 0;
  // The local source is checked before any remote call, so its failure is reported as local.
  if (int st = check_local_source(s, local, total)) return st;
  sent = 0;
  if (o.fast) {
    FirewallTransfer transfer(s.admin());
    // Lets an interrupt reach the running transfer; cleared right after Push, before any return,
    // so no stale pointer stays registered.
    set_interruptible_transfer(&transfer);
    QMAPI::TransferOptions to = o.transfer;
    to.progress = fast_progress_of(bar);
    std::string leftover;
    bool ok = transfer.Push(local, remote, to, &leftover);
    // errno is saved at once, before set_interruptible_transfer can change it.
    int err = errno;
    set_interruptible_transfer(nullptr);
    if (ok) {
      // Success counts the size checked beforehand as the bytes sent.
      sent = total;
      bar.file_done(sent);
      return kExitOk;
    }
    // Unlike the atomic push, the partial copy is kept for --continue; the note is skipped when
    // quiet or interrupted.
    if (!leftover.empty() && !s.globals().quiet && !interrupted())
      fprintf(stderr, "qmc: %s: the partial copy %s stays for push --continue\n",
              s.target().label.c_str(), leftover.c_str());
    return fast_failure(s, err, "replace " + remote, local);
  }
  if (o.inplace) {
    int st = push_inplace(s, local, remote, o, bar, sent);
    // The bar's base advances only for a completed file.
    if (st == kExitOk) bar.file_done(sent);
    return st;
  }
  // Filled by FPushAtomic with the temporary file's name when it could not remove it itself.
  std::string leftover;
  if (s.admin().FPushAtomic(local, remote, o.text, progress_of(bar), &leftover)) {
    sent = total;
    bar.file_done(sent);
    return kExitOk;
  }
  // The failure is judged on the connection as the push left it, before
  // the clean-up ends that connection.
  const int st = push_failure(s, remote, errno);
  // The clean-up closes the session's connection, so the status is already fixed above.
  remove_leftover(s, leftover);
  return st;
}

// One file from the firewall into `local`, whose directory exists.
int pull_one(Session& s, const std::string& remote, const std::string& local, const Options& o,
             TransferBar& bar, long long& got) {
  // Write permission in the target directory is checked first so that a local failure names the
  // directory before anything moves.
  std::string parent = dir_name(local);
  if (parent.empty()) parent = ".";
  if (sys_access(parent, W_OK) != 0) return s.local_fail("cannot write in", parent, errno);
  got = 0;
  if (o.fast) {
    FirewallTransfer transfer(s.admin());
    // As in push_one, registered only for the duration of the call.
    set_interruptible_transfer(&transfer);
    QMAPI::TransferOptions to = o.transfer;
    to.progress = fast_progress_of(bar);
    bool ok = transfer.Pull(remote, local, to);
    int err = errno;
    set_interruptible_transfer(nullptr);
    if (ok) {
      struct stat st;
      // The byte count is the local file's size after arrival, which with --text may differ from
      // the remote one; a failed stat leaves 0.
      if (sys_stat(local, &st) == 0) got = st.st_size;
      bar.file_done(got);
      return kExitOk;
    }
    return fast_failure(s, err, "copy " + remote, local);
  }
  if (s.admin().FPullAtomic(remote, local, o.text, progress_of(bar))) {
    struct stat st;
    if (sys_stat(local, &st) == 0) got = st.st_size;
    bar.file_done(got);
    return kExitOk;
  }
  // errno is saved before interrupted_status and GetState run.
  int err = errno;
  if (int st = s.interrupted_status()) return st;
  int state = s.admin().GetState();
  // Local write errors count as local only while connected, as in fast_failure.
  if (state == QMAPI::connected && local_write_errno(err)) return s.local_fail("cannot write", local, err);
  // EIO on a live connection is the atomic pull's size check failing.
  if (state == QMAPI::connected && err == EIO) {
    return s.fail(kExitRemote, "cannot copy " + remote + ": the size that arrived differs", 0);
  }
  errno = err;
  return s.remote_fail("cannot read " + remote);
}

// A path that cannot be stat'ed is not a directory here.
bool local_is_dir(const std::string& path) {
  struct stat st;
  return sys_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Each "{host}" is replaced; the search resumes after the inserted text, so a host name containing
// "{host}" is not expanded again. "backup/{host}.conf" with fw1 gives "backup/fw1.conf".
std::string expand_host(const std::string& text, const std::string& host) {
  std::string out = text;
  for (size_t at = 0; (at = out.find("{host}", at)) != std::string::npos; at += host.size()) {
    // 6 is the length of "{host}".
    out.replace(at, 6, host);
  }
  return out;
}

// Where a pull writes `remote`: LOCAL with {host} expanded; with several
// firewalls DIR/<firewall>/<name>; an existing directory receives the name
// of the remote file.  The directory that will hold the result must exist
// (the per-firewall one is created); else the failure is printed.
int pull_destination(Session& s, const std::string& remote, const std::string& given,
                     std::string& local) {
  // The base name of the remote file, used when the destination is a directory.
  std::string name = base_name(remote);
  bool expand = given.find("{host}") != std::string::npos;
  // {host} takes precedence over the per-firewall layout, even with several firewalls.
  if (expand) {
    local = expand_host(given, s.target().label);
  } else if (s.fleet()) {
    std::string dir = given.empty() ? "." : given;
    if (!local_is_dir(dir)) return s.local_fail("no directory", dir, ENOENT);
    std::string mine = join(dir, s.target().label);
    if (sys_make_dir(mine) != 0 && errno != EEXIST) {
      return s.local_fail("cannot create the directory", mine, errno);
    }
    local = join(mine, name);
  } else {
    // A single firewall with no LOCAL writes into the current directory.
    local = given.empty() ? "." : given;
  }
  // An existing directory receives the remote file's name: "backup/" with backup present gives
  // "backup/rules.conf"; a name ending in '/' that is no directory fails with ENOENT.
  if (local_is_dir(local)) local = join(local, name);
  else if (local.back() == '/') return s.local_fail("no directory", local, ENOENT);
  // The directory that will hold the result must exist; an empty dir_name means the current
  // directory.
  std::string parent = dir_name(local);
  if (parent.empty()) parent = ".";
  if (!local_is_dir(parent)) return s.local_fail("no directory", parent, ENOENT);
  return kExitOk;
}

// The remote name a push writes: an existing directory (or a name ending
// in "/") receives the local file's name.
std::string push_destination(Session& s, const std::string& local, const std::string& given) {
  // Without REMOTE the file goes to the firewall's current directory under its local name.
  std::string remote = given.empty() ? base_name(local) : given;
  // A trailing separator or an existing remote directory receives the local file's name: push
  // rules.conf /etc/fw/ gives /etc/fw/rules.conf.
  if (remote.back() == '/' || remote.back() == '\\' || is_remote_dir(s, remote)) {
    remote = join(remote, base_name(local));
  }
  return remote;
}

// Trees -------------------------------------------------------------------

struct TreeEntry {
  // Path relative to the tree's root, '/'-separated, so it can be joined to either end's root.
  std::string relative;  // "" for the root, else "a/b"
  // Directories are created, not copied.
  bool dir = false;
  // 0 for directories, so summing all entries gives the bytes of the files.
  long long size = 0;
};

// Every directory and regular file under a local directory, parents first.
// Other kinds of files are skipped with a word on standard error.
int list_local_tree(Session& s, const std::string& root, const std::string& relative,
                    std::vector<TreeEntry>& out) {
  // The first call passes "" and lists the root itself.
  std::string path = relative.empty() ? root : join(root, relative);
  std::vector<std::string> names;
  if (sys_list_dir(path, names) != 0) return s.local_fail("cannot read the directory", path, errno);
  // Names are sorted so the copy order is the same on every run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string rel = relative.empty() ? n : relative + "/" + n;
    struct stat st;
    if (sys_stat(join(root, rel), &st) != 0) return s.local_fail("cannot read", join(root, rel), errno);
    // The directory's entry is added before its contents are listed, which lets push_tree create
    // every directory before the files in it.
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel, true, 0});
      if (int status = list_local_tree(s, root, rel, out)) return status;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, false, static_cast<long long>(st.st_size)});
    } else {
      // Links to nothing, FIFOs and other special files are skipped with a note but do not fail
      // the push.
      fprintf(stderr, "qmc: %s: skipped %s (not a regular file)\n", s.target().label.c_str(),
              join(root, rel).c_str());
    }
  }
  return kExitOk;
}

// Same traversal as list_local_tree on the firewall, in the order FEnum returns; the heap strings
// are freed before ok is checked.
int list_remote_tree(Session& s, const std::string& root, const std::string& relative,
                     std::vector<TreeEntry>& out) {
  std::string path = relative.empty() ? root : join(root, relative);
  std::list<std::string*> raw;
  bool ok = s.admin().FEnum(path, raw);
  std::vector<std::string> names;
  for (auto* n : raw) {
    names.push_back(*n);
    delete n;
  }
  if (!ok) return s.remote_fail("cannot list " + path);
  for (const auto& n : names) {
    std::string rel = relative.empty() ? n : relative + "/" + n;
    struct stat st;
    // An entry that vanished since the listing is skipped without a word, as are entries that are
    // neither directories nor regular files.
    if (!remote_stat(s, join(root, rel), st)) continue;  // gone since the listing
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel, true, 0});
      if (int status = list_remote_tree(s, root, rel, out)) return status;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, false, static_cast<long long>(st.st_size)});
    }
  }
  return kExitOk;
}

// Creates the directory `path`; one that another client created meanwhile
// is as good as created here.  false with the library's errno otherwise.
bool create_remote_dir(Session& s, const std::string& path) {
  // Another client creating the directory between the check and the creation is not an error.
  if (s.admin().FCreateDir(path)) return true;
  int err = errno;
  if (err == EEXIST && is_remote_dir(s, path)) return true;
  // errno is restored because is_remote_dir may have changed it and command_fail reads it.
  errno = err;
  return false;
}

// Creates the directory `path` unless it is one already.
bool ensure_remote_dir(Session& s, const std::string& path) {
  // Checks first so that an existing directory needs no mkdir on the firewall.
  return is_remote_dir(s, path) || create_remote_dir(s, path);
}

int push_tree(Session& s, const std::string& local, const std::string& given, const Options& o,
              long long& sent, std::string& remote_root) {
  std::vector<TreeEntry> entries;
  if (int st = list_local_tree(s, local, "", entries)) return st;
  // With no REMOTE the tree goes to the local directory's name; an existing REMOTE directory
  // receives it by that name (push -r conf.d /etc/fw/ gives /etc/fw/conf.d); otherwise REMOTE
  // itself becomes the copy's root.
  remote_root = given.empty() ? base_name(local) : given;
  if (is_remote_dir(s, remote_root) && !given.empty()) remote_root = join(remote_root, base_name(local));
  // The bar covers the whole tree, so its total is the sum of the file sizes.
  long long total = 0;
  for (const auto& e : entries) total += e.size;
  TransferBar bar(progress_wanted(s, false), base_name(local), total);
  // The root is created before its entries; the entries' parents-first order does the rest.
  if (!ensure_remote_dir(s, remote_root))
    return s.command_fail("cannot create the directory " + remote_root, kMkdirFailed);
  for (const auto& e : entries) {
    std::string remote = join(remote_root, e.relative);
    if (e.dir) {
      if (!ensure_remote_dir(s, remote))
        return s.command_fail("cannot create the directory " + remote, kMkdirFailed);
      continue;
    }
    long long one = 0;
    // The first failed file ends the whole tree, leaving what was already copied in place.
    if (int st = push_one(s, join(local, e.relative), remote, o, bar, one)) return st;
  }
  bar.finish();
  // The bytes of all completed files, as summed by the bar.
  sent = bar.bytes();
  return kExitOk;
}

int pull_tree(Session& s, const std::string& remote, const std::string& local_root,
              const Options& o, long long& got) {
  // The remote tree is listed completely before anything is created locally.
  std::vector<TreeEntry> entries;
  if (int st = list_remote_tree(s, remote, "", entries)) return st;
  long long total = 0;
  for (const auto& e : entries) total += e.size;
  TransferBar bar(progress_wanted(s, false), base_name(remote), total);
  // An existing directory is accepted so that a tree can be pulled into one already there.
  if (sys_make_dir(local_root) != 0 && errno != EEXIST) {
    return s.local_fail("cannot create the directory", local_root, errno);
  }
  for (const auto& e : entries) {
    std::string local = join(local_root, e.relative);
    if (e.dir) {
      if (sys_make_dir(local) != 0 && errno != EEXIST) {
        return s.local_fail("cannot create the directory", local, errno);
      }
      continue;
    }
    long long one = 0;
    // Like push_tree, stops at the first failed file.
    if (int st = pull_one(s, join(remote, e.relative), local, o, bar, one)) return st;
  }
  bar.finish();
  got = bar.bytes();
  return kExitOk;
}

// Any of --segments, --block-size and --continue selects the segmented transfer; the values were
// already checked by check_fast_options.
Options transfer_options(const Parsed& p) {
  Options o;
  o.text = p.has("text");
  o.inplace = p.has("inplace");
  // This is the same test check_fast_options makes, so both agree on when a transfer is segmented.
  o.fast = p.has("segments") || p.has("block-size") || p.has("continue");
  o.transfer.resume = p.has("continue");
  if (p.has("segments")) o.transfer.segments = std::atoi(p.get("segments").c_str());
  if (p.has("block-size")) o.transfer.block_size = std::atoi(p.get("block-size").c_str());
  return o;
}

// What the segmented transfer's options cannot be combined with, or a value
// out of range: the usage error's text, or "".
std::string check_fast_options(const Parsed& p) {
  // Returns "" when no segmented option is given; otherwise the first problem found, in the order
  // written.
  bool fast = p.has("segments") || p.has("block-size") || p.has("continue");
  if (!fast) return "";
  if (p.has("text") || p.has("inplace"))
    return "--segments, --block-size and --continue copy binary files whole; not with --text or "
           "--inplace";
  if (p.has("segments")) {
    // atoi gives 0 for text that is not a number, so "--segments x" fails the lower bound.
    int n = std::atoi(p.get("segments").c_str());
    if (n < 1 || n > QMAPI::TRANSFER_MAX_SEGMENTS) return "--segments takes 1 to 16";
  }
  if (p.has("block-size")) {
    int n = std::atoi(p.get("block-size").c_str());
    // "--block-size 256" fails here; there is no upper bound.
    if (n < 512) return "--block-size takes 512 or more (larger than a frame carries: the largest)";
  }
  return "";
}

int run_push(Session& s, const Parsed& p) {
  // Options are checked before any firewall call, so a usage error costs no request.
  if (std::string why = check_fast_options(p); !why.empty()) return s.fail(kExitUsage, why, 0);
  Options o = transfer_options(p);
  bool recursive = p.has("recursive");
  // Several local files go into the remote directory named last.
  std::vector<std::string> sources = p.args;
  std::string target;
  // With several operands the last one is the target; a single operand leaves the target empty, so
  // push_destination picks the local file's name.
  if (sources.size() > 1) {
    target = sources.back();
    sources.pop_back();
  }
  // Several sources need an existing remote directory to go into; otherwise the target is reported
  // with ENOTDIR.
  if (sources.size() > 1 && !is_remote_dir(s, target)) return s.fail(kExitRemote, target, ENOTDIR);
  struct timespec start;
  // Timing starts once, before the first source.
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<Json> done;
  for (const auto& local : sources) {
    long long sent = 0;
    std::string remote;
    // A directory without -r goes to the file path, where check_local_source tells the user to use
    // push -r.
    if (recursive && local_is_dir(local)) {
      if (int st = push_tree(s, local, target, o, sent, remote)) return st;
    } else {
      long long total = 0;
      // Checked before push_destination so that a local failure comes before any remote request.
      if (int st = check_local_source(s, local, total)) return st;
      remote = push_destination(s, local, target);
      // Each single file gets its own bar; a tree has one for all its files.
      TransferBar bar(progress_wanted(s, false), base_name(local), total);
      // The first failed source ends the command; records of earlier sources are not emitted.
      if (int st = push_one(s, local, remote, o, bar, sent)) return st;
      bar.finish();
    }
    double seconds = seconds_since(start);
    done.push_back(transfer_json("push", local, remote, sent, o.text, seconds));
    transfer_summary(s, "pushed " + local + " to " + s.target().label + ":" + remote, sent, seconds);
  }
  if (s.out().json()) {
    Json all = Json::array();
    for (auto& j : done) all.push(j);
    // A single source gives one object, several an array.
    s.out().emit(done.size() == 1 ? done[0] : all);
  }
  return kExitOk;
}

// Streams the remote file to standard output, without a temporary file or a progress bar.
int pull_to_stdout(Session& s, const std::string& remote, const Options& o) {
  if (s.out().json()) {
    // JSON and raw file data would be mixed on the same output.
    return s.fail(kExitUsage, "pull to standard output cannot be combined with --json", 0);
  }
  FirewallFile file(s.admin());
  if (!file.FOpen(remote, o.text ? "r" : "rb")) return s.remote_fail("cannot open " + remote);
  char buf[4096];
  int n;
  while ((n = file.FRead(buf, sizeof buf)) > 0) {
    s.out().write(buf, static_cast<size_t>(n));
    // Stops on a local output failure or an interrupt, leaving n positive so neither is taken for
    // a remote read error.
    if (!s.out().ok() || interrupted()) break;
  }
  // errno is saved before FClose and fflush can change it.
  int err = errno;
  file.FClose();
  fflush(stdout);
  // Failures are judged in order: an interrupt, then the local output, then a remote read error.
  if (int st = s.interrupted_status()) return st;
  if (!s.out().ok()) return s.local_fail("cannot write", "standard output", err);
  if (n < 0) {
    errno = err;
    return s.remote_fail("cannot read " + remote);
  }
  return kExitOk;
}

int run_pull(Session& s, const Parsed& p) {
  if (std::string why = check_fast_options(p); !why.empty()) return s.fail(kExitUsage, why, 0);
  Options o = transfer_options(p);
  // min_args 1 guarantees this operand.
  const std::string& remote = p.args[0];
  std::string given = p.args.size() > 1 ? p.args[1] : "";
  // "-" is handled before any stat, so it also works for files the status request cannot describe.
  if (given == "-") return pull_to_stdout(s, remote, o);

  struct stat rst;
  // One status request decides between file and tree and gives the file's size for the bar.
  if (!remote_stat(s, remote, rst)) return missing(s, remote);
  bool tree = S_ISDIR(rst.st_mode);
  // A directory needs -r, just as push does.
  if (tree && !p.has("recursive")) return s.fail(kExitRemote, remote + " is a directory (use pull -r)", 0);
  std::string local;
  // The destination is fixed, and its directory checked, before the transfer starts.
  if (int st = pull_destination(s, remote, given, local)) return st;

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long got = 0;
  if (tree) {
    if (int st = pull_tree(s, remote, local, o, got)) return st;
  } else {
    // The bar's total is the remote size from the stat above.
    TransferBar bar(progress_wanted(s, false), base_name(remote), static_cast<long long>(rst.st_size));
    if (int st = pull_one(s, remote, local, o, bar, got)) return st;
    bar.finish();
  }
  double seconds = seconds_since(start);
  // Unlike push, a pull always emits one object, since it has a single REMOTE.
  if (s.out().json()) s.out().emit(transfer_json("pull", local, remote, got, o.text, seconds));
  transfer_summary(s, "pulled " + s.target().label + ":" + remote + " to " + local, got, seconds);
  return kExitOk;
}

// With several firewalls, a pull into one plain file would have each
// firewall overwrite the last.
std::string check_pull_targets(const Parsed& p, size_t targets) {
  // Only matters for two or more firewalls with LOCAL given; without LOCAL, pull_destination uses
  // the current directory as DIR.
  if (targets < 2 || p.args.size() < 2) return "";
  const std::string& local = p.args[1];
  // "-", a {host} pattern or an existing directory keep the firewalls' files apart; a plain file
  // name does not.
  if (local == "-" || local.find("{host}") != std::string::npos || local_is_dir(local)) return "";
  return "with several firewalls LOCAL must be an existing directory (each firewall's file goes "
         "to LOCAL/FIREWALL/NAME) or contain {host}";
}

// Commands run through the firewall's shell ------------------------------

int run_cp_mv(Session& s, const Parsed& p, bool move) {
  // Both operands exist: cp and mv take exactly two.
  const std::string& from = p.args[0];
  std::string to = p.args[1];
  // The source is checked first so that a missing one is reported by name.
  if (!s.admin().FExists(from)) return missing(s, from);
  // A directory destination receives the source's base name: mv /tmp/rules.conf /etc/fw gives
  // /etc/fw/rules.conf.
  if (is_remote_dir(s, to)) to = join(to, base_name(from));
  bool ok = move ? s.admin().FMove(from, to) : s.admin().FCopy(from, to);
  std::string what = std::string(move ? "cannot move " : "cannot copy ") + from + " to " + to;
  // No explanation is added; command_fail then relies on the library's errno.
  if (!ok) return s.command_fail(what, "");
  if (s.out().json()) {
    s.out().emit(Json::object().set("action", move ? "move" : "copy").set("from", from).set("to", to));
  } else if (!s.globals().quiet) {
    s.out().line(std::string(move ? "moved " : "copied ") + from + " to " + to);
  }
  return kExitOk;
}

// cp and mv share one body, differing only in the library call and the words printed.
int run_cp(Session& s, const Parsed& p) { return run_cp_mv(s, p, false); }
int run_mv(Session& s, const Parsed& p) { return run_cp_mv(s, p, true); }

int run_rename(Session& s, const Parsed& p) {
  const std::string& from = p.args[0];
  const std::string& name = p.args[1];
  // A missing source is reported before the rename is sent.
  if (!s.admin().FExists(from)) return missing(s, from);
  // The new name stays in the file's directory, as on a Windows firewall,
  // whose rename command takes a bare name.
  std::string newpath = name.find('/') == std::string::npos ? join(dir_name(from), name) : name;
  std::string what = "cannot rename " + from + " to " + name;
  // A Windows firewall gets the bare name, any other the full new path; the output always shows
  // the full path.
  if (!s.admin().FRename(from, s.windows() ? name : newpath)) return s.command_fail(what, "");
  if (s.out().json()) {
    s.out().emit(Json::object().set("action", "rename").set("from", from).set("to", newpath));
  } else if (!s.globals().quiet) {
    s.out().line("renamed " + from + " to " + newpath);
  }
  return kExitOk;
}

// Runs `act` for every operand.  `why` explains a command that failed on
// the firewall for a reason that the library could not tell (see
// Session::command_fail).  `status` is that of the checks made before.
template <typename Act>
int each_path(Session& s, const Parsed& p, int status, const char* verb, const char* past,
              const char* why, Act act) {
  // Used by rm, touch, mkdir and rmdir after their own checks; only the operands that passed those
  // checks arrive here.
  Json done_list = Json::array();
  for (const auto& path : p.args) {
    std::string what = std::string("cannot ") + verb + " " + path;
    // errno is cleared so that a value left by an earlier operand or check is not taken for this
    // one's reason.
    errno = 0;
    if (!act(path)) {
      // The status holds the last failure; it starts from the checks' status, so a failed check
      // keeps the exit non-zero even when every remaining operand succeeds.
      status = s.command_fail(what, why);
      continue;
    }
    done_list.push(Json::object().set("path", path).set("action", verb));
    if (!s.globals().quiet && !s.out().json()) s.out().line(std::string(past) + " " + path);
  }
  // Items done are listed in JSON even when some failed.
  emit_unless_failed(s, done_list, status);
  return status;
}

// Trailing '/' are stripped down to one character, so "///" becomes "/" and "./" becomes "."; the
// empty path, "/", ".", ".." and "*" are refused for recursive removal.
bool dangerous_target(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() || p == "/" || p == "." || p == ".." || p == "*";
}

// Every operand is checked before any removal; only those that pass go to each_path.
int run_rm(Session& s, const Parsed& p) {
  bool recursive = p.has("recursive");
  bool force = p.has("force");
  int status = kExitOk;
  Parsed checked = p;
  checked.args.clear();
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      // -f: a file that is not there is what was wanted.
      if (force && errno == ENOENT && s.admin().GetState() == QMAPI::connected) continue;
      status = missing(s, path);
      continue;
    }
    // A directory needs -r; rmdir removes empty ones.
    if (S_ISDIR(st.st_mode) && !recursive) {
      status = s.fail(kExitRemote, path + " is a directory (use rmdir, or rm -r)", 0);
      continue;
    }
    checked.args.push_back(path);
  }
  return each_path(
      s, checked, status, "remove", "removed", " (the firewall's rm failed)",
      [&](const std::string& q) {
        // -r removes through FDeleteDir with its recursive flag, plain rm through FDelete.
        return recursive ? s.admin().FDeleteDir(q, true) : s.admin().FDelete(q);
      });
}

// No checks first: touch creates what is missing, so every operand goes straight to the firewall.
int run_touch(Session& s, const Parsed& p) {
  return each_path(s, p, kExitOk, "touch", "touched", " (the firewall's touch failed)",
                   [&](const std::string& q) { return s.admin().FTouch(q); });
}

// The directories that lead to `path`, outermost first, without the root
// ("/", "C:\\"), and `path` itself last.
std::vector<std::string> path_prefixes(const std::string& path) {
  // "/a/b/c/" gives "/a", "/a/b", "/a/b/c": the scan starts at 1 to skip a leading separator, and
  // the whole path, trailing separators stripped, is not added twice.
  std::vector<std::string> out;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    std::string prefix = path.substr(0, i);
    // Prefixes ending in ':' or a separator are skipped: "C:\\x\\y" yields no "C:", and "a//b"
    // yields no "a/".
    if (prefix.back() == ':' || prefix.back() == '/' || prefix.back() == '\\') continue;
    out.push_back(prefix);
  }
  std::string whole = path;
  while (whole.size() > 1 && (whole.back() == '/' || whole.back() == '\\')) whole.pop_back();
  // The path itself comes last, after its parents.
  if (out.empty() || out.back() != whole) out.push_back(whole);
  return out;
}

// Without -p an existing path, file or directory, fails with EEXIST before any command; with -p
// each missing directory on the way is created here.
int run_mkdir(Session& s, const Parsed& p) {
  bool parents = p.has("parents");
  int status = kExitOk;
  Parsed fresh = p;
  fresh.args.clear();
  for (const auto& path : p.args) {
    if (!parents) {
      if (s.admin().FExists(path)) status = s.fail(kExitRemote, path, EEXIST);
      else fresh.args.push_back(path);
      continue;
    }
    // -p: every missing directory on the way, and no complaint about one
    // that exists.
    bool ok = true;
    for (const auto& dir : path_prefixes(path)) {
      struct stat st;
      if (remote_stat(s, dir, st)) {
        if (S_ISDIR(st.st_mode)) continue;
        // Something other than a directory on the way cannot hold the rest.
        status = s.fail(kExitRemote, dir, ENOTDIR);
        ok = false;
        break;
      }
      if (!create_remote_dir(s, dir)) {
        status = s.command_fail("cannot create " + dir, kMkdirFailed);
        ok = false;
        break;
      }
    }
    // Only paths whose every prefix exists or was created are reported as created.
    if (ok) fresh.args.push_back(path);
  }
  // With -p the directories are already made, so the action only counts them for the output.
  auto create = [&](const std::string& q) { return parents || s.admin().FCreateDir(q); };
  return each_path(s, fresh, status, "create", "created", kMkdirFailed, create);
}

// Each operand must exist and be a directory before the firewall is asked to remove it.
int run_rmdir(Session& s, const Parsed& p) {
  bool recursive = p.has("recursive");
  int status = kExitOk;
  Parsed checked = p;
  checked.args.clear();
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      status = missing(s, path);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      status = s.fail(kExitRemote, path, ENOTDIR);
      continue;
    }
    checked.args.push_back(path);
  }
  // The explanation names rm -rf or rmdir, the command the firewall runs for each mode.
  return each_path(
      s, checked, status, "remove", "removed",
      recursive ? " (the firewall's rm -rf failed)" : " (the firewall's rmdir failed)",
      [&](const std::string& q) { return s.admin().FDeleteDir(q, recursive); });
}

// The validate hook of rm and rmdir; refuses only with -r, naming the first dangerous operand.
std::string refuse_dangerous(const Parsed& p) {
  if (!p.has("recursive")) return "";
  for (const auto& path : p.args) {
    if (dangerous_target(path)) return "refusing to remove \"" + path + "\" recursively";
  }
  return "";
}

// The destructive hook: rm and rmdir ask for confirmation only when -r is given.
bool recursive_flag(const Parsed& p) { return p.has("recursive"); }

// The confirmation text, e.g. "remove /tmp/a, /tmp/b and everything in it".
std::string describe_recursive(const Parsed& p) {
  std::string list;
  for (const auto& a : p.args) list += (list.empty() ? "" : ", ") + a;
  return "remove " + list + " and everything in it";
}

// Shared by push and pull; binary is the default.
const OptionSpec kTextOption = {"text", 't', nullptr,
                                "text mode: the firewall translates line ends (default binary)"};
// For rm and rmdir.
const OptionSpec kRecursive = {"recursive", 'r', nullptr, "remove directories and their contents"};
// Same long name and letter as kRecursive, with the meaning push and pull give it.
const OptionSpec kTree = {"recursive", 'r', nullptr, "copy a directory and everything in it"};
// Any of the segmented options selects the segmented transfer (see transfer_options).
const OptionSpec kSegments = {"segments", 0, "N",
                              "copy over N connections at once (1 to 16, default 4), each with "
                              "the largest block the firewall takes"};
// atoi reads the value; check_fast_options demands at least 512.
const OptionSpec kBlockSize = {"block-size", 0, "BYTES",
                               "bytes per request of a segmented copy (default: the largest)"};
// Resumes from the partial copy that an interrupted segmented transfer kept.
const OptionSpec kContinue = {"continue", 'C', nullptr,
                              "continue an interrupted segmented copy of the same file"};
// Not combinable with the segmented options, which check_fast_options refuses.
const OptionSpec kInplace = {"inplace", 0, nullptr,
                             "write straight into the remote file instead of replacing it "
                             "whole (a failure leaves it half-written)"};

// Registers each command's operands, help texts and handlers; pull's max_args of 2 allows REMOTE
// and LOCAL, and run_pull relies on min_args 1 when reading its first operand.
const CommandRegistrar registrar({
    {.name = "ls",
     .operands = "[-l] [PATTERN...]",
     .summary = "List files matching patterns (wildcards allowed)",
     .details = "Example:\n  qmc -H fw1 ls -l /etc\n  qmc -H fw1 ls '/var/log/*.log'\n",
     .options = {{"long", 'l', nullptr, "show type, size and modification time"}},
     .max_args = -1,
     .run = run_ls},
    {.name = "stat",
     .operands = "PATH...",
     .summary = "Show the size, mode and modification time of files",
     .details = "Example:\n  qmc -H fw1 stat /etc/hosts\n",
     .min_args = 1,
     .max_args = -1,
     .run = run_stat},
    {.name = "cat",
     .operands = "[--binary] PATH...",
     .summary = "Print remote files",
     .details = "Example:\n  qmc -H fw1 cat /etc/hosts\n",
     .options = {{"binary", 'b', nullptr, "read the bytes as they are, without line-end translation"}},
     .min_args = 1,
     .max_args = -1,
     .run = run_cat},
    {.name = "push",
     .operands = "[-r] [--text] [--inplace] LOCAL... [REMOTE]",
     .summary = "Copy local files (with -r, directories) to the firewall",
     .details = "REMOTE defaults to the file's name; an existing remote directory receives the\n"
                "file under its own name; several LOCAL files go into the directory REMOTE.\n"
                "Each file is written under a temporary name in its remote directory and\n"
                "renamed over REMOTE only when complete and of the right size, keeping the\n"
                "permission bits of the file it replaces: a failure or an interruption\n"
                "leaves the old file as it was.\n"
                "--segments, --block-size or -C copy over several connections at once with\n"
                "large blocks, for distant firewalls; an interruption then keeps the part\n"
                "already sent (a hidden .NAME.qmpart.* file beside REMOTE) and -C later\n"
                "continues from it, once it has checked that LOCAL did not change.\n"
                "\nExample:\n  qmc -H fw1 push rules.conf /etc/fw/rules.conf\n"
                "  qmc -H fw1 push -r conf.d /etc/fw/\n"
                "  qmc -H branch7 push --segments 16 -C image.bin /var/images/image.bin\n",
     .options = {kTextOption, kTree, kInplace, kSegments, kBlockSize, kContinue},
     .min_args = 1,
     .max_args = -1,
     .run = run_push},
    {.name = "pull",
     .operands = "[-r] [--text] REMOTE [LOCAL|-]",
     .summary = "Copy a file (with -r, a directory) of the firewall to this machine",
     .details = "LOCAL defaults to the file's name in the current directory; - writes to\n"
                "standard output.  The file arrives under a temporary name beside LOCAL and\n"
                "takes its name only when complete and of the right size: a failure or an\n"
                "interruption leaves no partial file and an existing LOCAL as it was.\n"
                "With several firewalls each file goes to LOCAL/FIREWALL/NAME (LOCAL an\n"
                "existing directory, default the current one); {host} in LOCAL is replaced\n"
                "by the firewall's name instead.\n"
                "--segments, --block-size or -C copy over several connections at once with\n"
                "large blocks, for distant firewalls; an interruption then keeps the part\n"
                "already received (.NAME.qmpart beside LOCAL) and -C later continues from\n"
                "it, once it has checked that REMOTE did not change.\n"
                "\nExample:\n  qmc -H fw1 pull /etc/fw/rules.conf backup/\n"
                "  qmc --hosts fleet.txt pull /etc/fw/rules.conf 'backup/{host}.conf'\n"
                "  qmc -H branch7 pull --segments 16 -C /var/log/big.log\n",
     .options = {kTextOption, kTree, kSegments, kBlockSize, kContinue},
     .min_args = 1,
     .max_args = 2,
     .check_targets = check_pull_targets,
     .run = run_pull},
    {.name = "cp",
     .operands = "FROM TO",
     .summary = "Copy a file on the firewall",
     .details = "Example:\n  qmc -H fw1 cp /etc/fw/rules.conf /etc/fw/rules.conf.bak\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_cp},
    {.name = "mv",
     .operands = "FROM TO",
     .summary = "Move a file on the firewall",
     .details = "Example:\n  qmc -H fw1 mv /tmp/rules.conf /etc/fw/rules.conf\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_mv},
    {.name = "rename",
     .operands = "PATH NEWNAME",
     .summary = "Rename a file within its directory",
     .details = "Example:\n  qmc -H fw1 rename /etc/fw/rules.conf rules.old\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_rename},
    {.name = "rm",
     .operands = "[-r] [-f] PATH...",
     .summary = "Remove files (with -r, directories and their contents)",
     .details = "Paths are taken literally, without wildcards.  rm -r asks for confirmation\n"
                "on a terminal unless --yes is given.\n"
                "\nExample:\n  qmc -H fw1 rm /tmp/old.conf\n  qmc -H fw1 --yes rm -r /tmp/scratch\n",
     .options = {kRecursive, {"force", 'f', nullptr, "say nothing about files that do not exist"}},
     .min_args = 1,
     .max_args = -1,
     .destructive = recursive_flag,
     .describe = describe_recursive,
     .validate = refuse_dangerous,
     .run = run_rm},
    {.name = "touch",
     .operands = "PATH...",
     .summary = "Set files' modification time to now, creating them if needed",
     .details = "Example:\n  qmc -H fw1 touch /etc/fw/reload\n",
     .min_args = 1,
     .max_args = -1,
     .run = run_touch},
    {.name = "mkdir",
     .operands = "[-p] PATH...",
     .summary = "Create directories",
     .details = "Example:\n  qmc -H fw1 mkdir /tmp/incoming\n  qmc -H fw1 mkdir -p /tmp/a/b/c\n",
     .options = {{"parents", 'p', nullptr, "create missing parents too; an existing directory is fine"}},
     .min_args = 1,
     .max_args = -1,
     .run = run_mkdir},
    {.name = "rmdir",
     .operands = "[-r] PATH...",
     .summary = "Remove empty directories (with -r, with their contents)",
     .details = "rmdir -r asks for confirmation on a terminal unless --yes is given.\n"
                "\nExample:\n  qmc -H fw1 rmdir /tmp/incoming\n",
     .options = {kRecursive},
     .min_args = 1,
     .max_args = -1,
     .destructive = recursive_flag,
     .describe = describe_recursive,
     .validate = refuse_dangerous,
     .run = run_rmdir},
});

}  // namespace
