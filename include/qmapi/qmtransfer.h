/// @file
/// @brief FirewallTransfer: fast, resumable copies of whole files between
/// this machine and a firewall, for links with a long round trip.
#pragma once

#include <atomic>
#include <string>

#include "qmapi/export.h"
#include "qmapi/qmadmin.h"

namespace QMAPI {

/// @brief Limits of FirewallTransfer.
enum : int {
  TRANSFER_DEFAULT_SEGMENTS = 4,  ///< Connections a transfer uses unless told otherwise.
  TRANSFER_MAX_SEGMENTS = 16,     ///< The most connections one transfer uses.
  /// The block every firewall takes, in bytes; the fallback for one that
  /// refuses more.
  TRANSFER_SMALL_BLOCK = 4096,
};

/// @brief How a FirewallTransfer copies: connections, block size, resume
/// and progress.
struct TransferOptions {
  /// Management connections (and segments of the file) used at once, 1 to
  /// TRANSFER_MAX_SEGMENTS (values outside are brought into that range).
  /// A small file uses fewer.
  int segments = TRANSFER_DEFAULT_SEGMENTS;
  /// Bytes per request; 0 or anything larger than one frame carries: the
  /// largest that does (16340 for a read, 16351 or 16371 for a write).
  int block_size = 0;
  /// Continue an interrupted transfer of the same file to the same
  /// destination.  Without a record of one, the transfer starts afresh.
  bool resume = false;
  /// Called on the caller's thread about ten times a second with the bytes
  /// moved so far over all segments and the file's size; the first call
  /// reports what a resume found already moved, the last one (after a
  /// complete copy) the size twice.  Returning false cancels the transfer
  /// (ECANCELED).
  Progress progress;
};

}  // namespace QMAPI

/// @brief Fast copies of whole files between this machine and a firewall,
/// for links with a long round trip.
///
/// A management connection carries one request at a time, so a copy over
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
/// Transfers are binary: the bytes arrive as they are stored.  Files of
/// 2 GiB and more are refused (EFBIG): the protocol's positions are 32-bit.
/// No member raises QVException: a broken connection gives false with the
/// network's errno (EPIPE, ECONNRESET, ETIMEDOUT, ...), and the admin's
/// state tells what happened to its own connection.
///
/// @par Threads
/// One transfer at a time per object; Cancel() may come from any thread.
/// The admin's other members may be used meanwhile from other threads:
/// requests on its connection are serialised.
class QMAPI_EXPORT FirewallTransfer {
 public:
  /// @brief Makes a transfer object that works through @p admin.
  ///
  /// The transfer reads the file's status and renames the copy on the
  /// admin's connection, and opens its own connections to the same firewall
  /// with the host, port and password the admin connected with (through the
  /// admin's stream factory after FirewallAdmin::ConnectVia()) and its
  /// time-outs (FirewallAdmin::SetTimeouts()).  When the firewall takes no
  /// further connection, the data moves over the admin's connection.
  /// @param admin The owner; must be connected when a transfer starts and
  /// must outlive this object.
  explicit FirewallTransfer(FirewallAdmin& admin);
  /// @brief Destroys the object; no transfer may be running.
  virtual ~FirewallTransfer();
  FirewallTransfer(const FirewallTransfer&) = delete;             ///< Not copyable.
  FirewallTransfer& operator=(const FirewallTransfer&) = delete;  ///< Not copyable.

  /// @brief Copies the firewall's @p remote to @p local.
  ///
  /// The data goes to ".NAME.qmpart" beside @p local (created with
  /// owner-only permissions), with its state in ".NAME.qmpart.state"; the
  /// copy takes the name @p local only when complete and unchanged.  After a
  /// failure or a cancel both stay for a later resume, unless nothing had
  /// been moved yet.
  /// @param remote The file's path on the firewall.
  /// @param local The destination on this machine; an existing file is
  /// replaced.
  /// @param options Segments, block size, resume, progress.
  /// @return true when @p local holds the whole file.
  /// @errno The local or remote request's (ENOENT, EACCES, ...); EISDIR when
  /// either side is a directory; EFBIG for a file of 2 GiB or more; ESTALE
  /// when a resume finds the source changed (start again without resume) or
  /// the file changed while it was copied; ECANCELED after Cancel() or when
  /// the progress callback returned false; EIO when the firewall delivered
  /// less than the file's size; the network's errno (EPIPE, ECONNRESET,
  /// ETIMEDOUT, ...) when a connection broke; EINVAL when the admin is not
  /// connected.
  bool Pull(const std::string& remote, const std::string& local,
            const QMAPI::TransferOptions& options = {});
  /// @brief Copies @p local to the firewall's @p remote.
  ///
  /// The data goes to a temporary name beside @p remote and is renamed over
  /// it only when complete (on a Unix firewall the replaced file's
  /// permission bits are kept); the state is recorded in this user's state
  /// directory ($XDG_STATE_HOME/qmapi or ~/.local/state/qmapi).  After a
  /// failure or a cancel the temporary file stays on the firewall for a
  /// later resume, unless nothing had been moved and it could be removed.
  /// A new push of the same file without @p options.resume removes the
  /// temporary file of an earlier one.
  /// @param local The file on this machine.
  /// @param remote The destination's path on the firewall.
  /// @param options Segments, block size, resume, progress.
  /// @param leftover When not null: receives the temporary file's remote
  /// name when the call fails and leaves it on the firewall; cleared
  /// otherwise.
  /// @return true when @p remote holds the whole file.
  /// @errno As for Pull(); also EPERM when the permission bits could not be
  /// carried over, and EIO when the stored size differs from the local
  /// file's.
  bool Push(const std::string& local, const std::string& remote,
            const QMAPI::TransferOptions& options = {}, std::string* leftover = nullptr);

  /// @brief Ends the transfer under way.
  ///
  /// Every connection of the transfer is shut down, so the transfer returns
  /// within a second with ECANCELED.  Called while no transfer runs, it
  /// makes the next one fail at once.  Safe from any thread and from a
  /// signal handler.  When the transfer is using the admin's own connection
  /// at that moment, the admin is cancelled too (FirewallAdmin::Cancel()):
  /// it must then be disconnected and connected again.
  void Cancel();

  /// @brief Connections the last transfer used.
  /// @return 1 to TRANSFER_MAX_SEGMENTS; 0 before a transfer, or when it
  /// failed before it started to move data.
  int Connections() const { return m_Connections; }
  /// @brief Bytes per request of the last transfer.
  /// @return The block size; TRANSFER_SMALL_BLOCK after the firewall
  /// refused larger requests.
  int BlockSize() const { return m_BlockSize; }
  /// @brief Bytes of the last transfer that a resume did not move again.
  /// @return Bytes; 0 when the transfer was not resumed.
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
