// FirewallTransfer: fast copies of whole files between this machine and a
// firewall, for links with a long round trip.
//
// A management connection carries one request at a time, so a copy over
// one connection moves one block per round trip.  A transfer therefore
// splits the file into segments and moves them over several management
// connections to the same firewall at once, each with the largest block
// that one frame carries.  It falls back to fewer connections when the
// firewall refuses more, and to 4096-byte blocks when it refuses larger
// requests.
//
// Like FPushAtomic and FPullAtomic, the copy is written under a temporary
// name beside its destination and renamed over it only once it is
// complete.  Unlike them it can be resumed: an interrupted transfer leaves
// its temporary file and a small state file, and a later transfer of the
// same file with `resume` continues from what was already moved, once it
// has checked that the source did not change (size, modification time, and
// the last bytes of each moved part read again and compared).
//
// Transfers are binary: the bytes arrive as they are stored.  Files of
// 2 GiB and more are refused (EFBIG): the protocol's positions are 32-bit.
#pragma once

#include <atomic>
#include <string>

#include "qmapi/export.h"
#include "qmapi/qmadmin.h"

namespace QMAPI {

enum : int {
  TRANSFER_DEFAULT_SEGMENTS = 4,
  TRANSFER_MAX_SEGMENTS = 16,
  // The block every firewall takes; the fallback for one that refuses more.
  TRANSFER_SMALL_BLOCK = 4096,
};

struct TransferOptions {
  // Management connections (and segments of the file) used at once, 1 to
  // TRANSFER_MAX_SEGMENTS.  A small file uses fewer.
  int segments = TRANSFER_DEFAULT_SEGMENTS;
  // Bytes per request; 0 or anything larger than one frame carries: the
  // largest that does (16340 for a read, 16351 or 16371 for a write).
  int block_size = 0;
  // Continue an interrupted transfer of the same file to the same
  // destination.  Without a record of one, the transfer starts afresh.
  bool resume = false;
  // Called on the caller's thread about ten times a second with the bytes
  // moved so far over all segments and the file's size; the first call
  // reports what a resume found already moved.  Returning false cancels the
  // transfer.
  Progress progress;
};

}  // namespace QMAPI

class QMAPI_EXPORT FirewallTransfer {
 public:
  // The transfer works through `admin`, which must be connected and must
  // outlive it: it reads the file's status and renames the copy on the
  // admin's connection, and opens its own connections to the same firewall
  // with the admin's password and time-outs (SetTimeouts).
  explicit FirewallTransfer(FirewallAdmin& admin);
  virtual ~FirewallTransfer();
  FirewallTransfer(const FirewallTransfer&) = delete;
  FirewallTransfer& operator=(const FirewallTransfer&) = delete;

  // Copies the firewall's `remote` to `local`.  The data goes to
  // ".NAME.qmpart" beside `local`, with its state in ".NAME.qmpart.state";
  // both stay after a failure or a cancel for a later resume.
  // errno: the local or remote request's; EISDIR when either side is a
  // directory; EFBIG for a file of 2 GiB or more; ESTALE when a resume
  // finds the source changed (start again without resume) or the file
  // changed while it was copied; ECANCELED after Cancel; EINVAL when the
  // admin is not connected.  Does not throw.
  bool Pull(const std::string& remote, const std::string& local,
            const QMAPI::TransferOptions& options = {});
  // Copies `local` to the firewall's `remote`.  The data goes to a
  // temporary name beside `remote` (on a Unix firewall the replaced file's
  // permission bits are kept); the state is recorded in this user's state
  // directory ($XDG_STATE_HOME/qmapi or ~/.local/state/qmapi).  After a
  // failure or a cancel the temporary file stays on the firewall for a
  // later resume; `*leftover` (if given) receives its name, and is cleared
  // otherwise.  errno as for Pull.
  bool Push(const std::string& local, const std::string& remote,
            const QMAPI::TransferOptions& options = {}, std::string* leftover = nullptr);

  // Ends the transfer under way: every connection of the transfer is shut
  // down, so the transfer returns within a second with ECANCELED.  Called
  // while no transfer runs, it makes the next one fail at once.  Safe from any thread
  // and from a signal handler.  When the transfer is using the admin's own
  // connection at that moment, the admin is cancelled too (FirewallAdmin::
  // Cancel): it must then be disconnected and connected again.
  void Cancel();

  // What the last transfer used: connections, bytes per request, and bytes
  // a resume did not have to move again.
  int Connections() const { return m_Connections; }
  int BlockSize() const { return m_BlockSize; }
  unsigned long long Resumed() const { return m_Resumed; }

 private:
  struct Run;
  friend struct Run;

  // Resets what the last transfer reported; false, with errno, when the
  // admin is not connected or a cancel already came.
  bool Ready(int block_size);

  FirewallAdmin& m_Admin;
  volatile int m_Cancelled;
  // Descriptors of the transfer's connections, for Cancel; -1 when unused.
  std::atomic<int> m_Fds[QMAPI::TRANSFER_MAX_SEGMENTS];
  std::atomic<int> m_AdminBusy;
  int m_Connections;
  int m_BlockSize;
  unsigned long long m_Resumed;
};
