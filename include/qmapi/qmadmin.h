/// @file
/// @brief FirewallAdmin, the object that administers one firewall, with
/// FirewallSystemInfo (the firewall's description), FirewallConnection (one
/// connection through its gateway) and the enums they use.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "qmapi/export.h"
#include "qmapi/qvutil.h"

class FirewallFile;
class FirewallLog;
class FirewallAdmin;

/// @brief The enums and types of the public interface.
namespace QMAPI {

/// @brief What FirewallAdmin::SetAccess() does with the configuration lock.
enum FIREWALL_CONTROL_MODE {
  readonly = 0,   ///< Give up the configuration lock (when this object holds it).
  readwrite = 1,  ///< Take the configuration lock.
};

/// @brief Who holds the configuration lock (FirewallAdmin::CheckAccess()).
enum FIREWALL_CONTROL_STATUS {
  unlocked = 0,  ///< Nobody, or a holder on this machine whose process has ended.
  /// This FirewallAdmin: this process, with the time of this connection.
  lockedbyself = 1,
  /// Another program, machine or connection (another FirewallAdmin of
  /// this process included).
  lockedbyother = 2,
};

/// @brief The connection states that FirewallAdmin::GetState() returns.
enum FIREWALL_STATE {
  disconnected = 0,   ///< Not connected: new, or after Disconnect().
  disconnecting = 1,  ///< Disconnect() is under way.
  /// Connect() is under way; also kept after a Connect() that failed
  /// without reaching the firewall (a name that does not resolve, a refused
  /// password).
  connecting = 2,
  connected = 3,            ///< Connected and ready.
  reading_description = 4,  ///< Connected, the description not yet read.
  /// The connection was lost: closed or reset by the firewall, refused,
  /// broken by an invalid reply, or cancelled (FirewallAdmin::Cancel()).
  connection_lost = 5,
  /// A reply did not come within the request time-out, or the firewall
  /// answered with EIO or ENODEV.
  not_responding = 6,
};

/// @brief The kinds of firewall system (FirewallSystemInfo::m_SystemType).
enum FIREWALL_SYSTEM_TYPE {
  system_unix = 0,        ///< A Unix system.
  system_windows_nt = 1,  ///< A Windows NT system.
  /// An appliance model of the product, whose host may be halted and
  /// rebooted from the library; commands take the Unix form.
  system_appliance = 4,
  system_not_read = 6,  ///< No description read yet.
};

/// @brief How the traffic of the management connection is protected
/// (FirewallAdmin::GetProtection()).
///
/// Both modes keep out a casual observer only: the keys are 56-bit DES, or
/// RC2 with 40 bits.  Reach distant firewalls through a tunnel
/// (FirewallAdmin::ConnectVia()).
enum FIREWALL_PROTECTION {
  protection_none = 0,  ///< Not connected.
  /// Password mode: DES frames under a key made from the password, with an
  /// MD5 checksum.
  protection_password = 1,
  protection_negotiated_des = 2,     ///< Negotiated keys, DES records, HMAC-MD5.
  protection_negotiated_rc2_40 = 3,  ///< Negotiated keys, RC2 with a 40-bit key, HMAC-MD5.
};

/// @brief A byte stream to one of the firewall's services that the caller
/// opened, handed to the library by a QMAPI::StreamFactory.
///
/// Either a connected socket (@c readFd and @c writeFd the same descriptor)
/// or a pair of descriptors, one read and one written, such as the standard
/// output and standard input of a proxy process.  The library switches them
/// to non-blocking mode, owns them from the factory's return on, and closes
/// them when the connection ends.
struct Stream {
  int readFd = -1;   ///< Read from.
  int writeFd = -1;  ///< Written to; @c readFd itself for a socket.
  /// Called once, after the library has closed the descriptors (to reap a
  /// proxy process, for instance); may be empty.  Must not throw.
  std::function<void()> onClose;
};

/// @brief Opens a new stream to a port of the firewall, for
/// FirewallAdmin::ConnectVia().
///
/// Called with the management port, with the gateway-control port for each
/// gateway request, and with the management port again for each connection
/// of a segmented transfer; it may be called from several threads at once.
/// Returns true with @c stream filled, or false with errno set
/// (ECONNREFUSED, ENOENT, ...).  Must not throw: an exception counts as a
/// failure with EIO.
using StreamFactory = std::function<bool(unsigned short port, Stream& stream)>;

/// @brief A progress callback of the whole-file copies.
///
/// FirewallAdmin::FPushAtomic() and FirewallAdmin::FPullAtomic() call it on
/// the caller's thread after each block; FirewallTransfer calls it about ten
/// times a second (QMAPI::TransferOptions::progress).  @c done is the bytes
/// moved so far, @c total the whole file's size in bytes (as stored on the
/// side that is read; never less than @c done).  Returning false cancels the
/// copy, which then fails with ECANCELED.
using Progress = std::function<bool(unsigned long long done, unsigned long long total)>;

}  // namespace QMAPI

/// @brief The description of a connected firewall, read once by
/// FirewallAdmin::Connect() (FirewallAdmin::GetFirewallInfo()).
///
/// A value class: copies are independent.  Paths use forward slashes.
class QMAPI_EXPORT FirewallSystemInfo {
 public:
  /// @brief Makes an empty description: type QMAPI::system_not_read, model
  /// class 5, everything else false, 0 or empty.
  FirewallSystemInfo();
  /// @brief Copies every member.
  /// @param other The description copied.
  FirewallSystemInfo(const FirewallSystemInfo& other);
  /// @brief Copies every member.
  /// @param other The description copied.
  /// @return This object.
  FirewallSystemInfo& operator=(const FirewallSystemInfo& other);
  /// @brief Destroys the description.
  virtual ~FirewallSystemInfo();

  int m_SystemType;  ///< A QMAPI::FIREWALL_SYSTEM_TYPE.
  /// The class of the product model the firewall's version line names: 0
  /// to 4 (4: an appliance model), 5 when no model is recognised.
  int m_ModelClass;
  /// The management service can be restarted (FirewallAdmin::ServiceRestart());
  /// set for Windows NT.
  bool m_bServiceRestart;
  /// The host may be halted (FirewallAdmin::SystemShutdown()); set for an
  /// appliance model.
  bool m_bHaltAllowed;
  /// The host may be rebooted (FirewallAdmin::SystemReboot()); set for an
  /// appliance model.
  bool m_bRebootAllowed;
  unsigned short m_MajorVersion;  ///< Software version, first number.
  unsigned short m_MinorVersion;  ///< Software version, second number.
  /// Software version, third number; 0 when the version has two.
  unsigned short m_PatchVersion;
  /// The system's network configuration directory ("/etc" on Unix, the
  /// Windows directory's "system32/drivers/etc" on Windows NT).
  std::string m_EtcDir;
  /// The firewall software's installation directory; its programs are in
  /// its "bin" directory.
  std::string m_InstallDir;
  /// The directory of the firewall's state files: the configuration lock
  /// file, the library's scratch files and, on most firewalls, the log
  /// ("logfile").
  std::string m_ConfigDir;
  /// The third path the firewall describes itself with, as sent; on some
  /// firewalls the directory of the log.
  std::string m_Path3;
  std::string m_Path4;     ///< The fourth path the firewall describes itself with, as sent.
  std::string m_Address;   ///< The firewall's address as it reports it (up to 16 characters).
  std::string m_HostName;  ///< The firewall's host name, up to its first ".".
};

/// @brief One connection through the firewall's gateway, as
/// FirewallAdmin::EnumConnections() lists it.
///
/// A value class; the objects that EnumConnections() appends are the
/// caller's to delete.
class QMAPI_EXPORT FirewallConnection {
 public:
  /// @brief Makes an empty record: id 0, no context.
  FirewallConnection();
  /// @brief Copies every member (the context pointer, not what it points to).
  /// @param other The record copied.
  FirewallConnection(const FirewallConnection& other);
  /// @brief Copies every member (the context pointer, not what it points to).
  /// @param other The record copied.
  /// @return This object.
  FirewallConnection& operator=(const FirewallConnection& other);
  /// @brief Destroys the record; the context is not touched.
  virtual ~FirewallConnection();

  /// @brief Sets the context, which Kill() takes for the FirewallAdmin to
  /// use.
  /// @param context A FirewallAdmin (EnumConnections() stores the listing
  /// object), or null; not owned.
  void SetContext(const void* context);
  /// @brief The context set by SetContext().
  /// @return The context, or null.
  void* GetContext() const;
  /// @brief Kills the connection through the FirewallAdmin that listed it
  /// (FirewallAdmin::GatewayKillConnection() with m_Id).
  ///
  /// The connections of the management service ("readmarl") and of the
  /// accounting service ("tollkeep") are refused: killing them would cut
  /// the administrator off.
  /// @return true when the gateway killed it; also stored in m_bKilled.
  /// @errno EINVAL: no context, or m_Id is 0.  EACCES: a protected service.
  /// Otherwise as FirewallAdmin::GatewayKillConnection().
  bool Kill();

  /// The service that carries the connection (the listing's first word).
  std::string m_Service;
  std::string m_Field2;  ///< The listing's second word, as the gateway sent it.
  std::string m_Field3;  ///< The listing's third word, as the gateway sent it.
  unsigned long m_Id;    ///< The connection's number at the gateway; 0 for none.
  /// When the connection started: seconds since 1970 on the firewall's clock.
  long m_StartTime;
  /// Seconds the connection had lasted when it was listed (on this
  /// machine's clock, corrected by the clock offset).
  long m_Duration;
  void* m_Context;  ///< The context (SetContext()).
  bool m_bKilled;   ///< The result of the last Kill().
};

/// @brief One managed firewall: the management connection and everything
/// done through it.
///
/// The object owns the management connection to the firewall's management
/// service, the firewall's description read at connection time
/// (FirewallSystemInfo), the registry of remote files open through it
/// (FirewallFile), three locks, and a monitor thread that probes the
/// connection every SetKeepalive() seconds while it is connected.  Gateway
/// control opens a short second connection to the gateway-control service
/// (the management port minus 2) for each exchange.
///
/// @par Errors
/// Members return true (or a count) on success and false (or a negative
/// count) with errno set on failure.  When a request finds the management
/// connection broken (closed, reset, refused, an invalid reply, a
/// cancellation) the state moves to QMAPI::connection_lost; when a reply
/// does not come within the request time-out, or the firewall answers with
/// EIO or ENODEV, it moves to QMAPI::not_responding.  The members that list
/// QVException under "Exceptions" then raise it; the others return false.
/// Nothing reconnects by itself: Disconnect() and Connect() again.  A
/// refusal by the firewall (a missing file, say) only gives false with the
/// firewall's errno, translated to this system's numbers.
///
/// @par Commands
/// Most file operations are command lines run on the firewall in the form
/// its system takes (Unix or Windows NT).  Every path is quoted so that the
/// firewall's command interpreter sees it as one word; a path that cannot
/// be quoted for a Windows NT firewall (one holding a double quote, "%" or
/// a line break) or that holds a zero byte is refused with EINVAL before
/// anything is sent.  The firewall reports a command's exit status without
/// saying why it failed.  Shell() returns true for any exit status; the file
/// commands (FDelete(), FCopy(), FMove(), FRename(), FTouch(), FCreateDir(),
/// FDeleteDir()) return true only when theirs was 0.  When it was not, they
/// ask the firewall for the status of the path concerned (FStat()) and
/// return false with the errno that explains the failure: ENOENT for a
/// missing path, EEXIST for one that is already there, and so on as each
/// member says; EIO when the status does not explain it.  That EIO comes
/// from the command, not from the connection, whose state stays
/// QMAPI::connected.  A command must finish within the request time-out.
///
/// @par Threads
/// The members may be called from several threads at once: each request
/// holds the connection's lock (AcquireFileSystemAccess()) for itself and
/// its reply, and one remote file is open at a time (a second thread's
/// FirewallFile::FOpen(), FEnum(), FPush(), FPull() and the like wait).
/// Connect(), Disconnect() and the destructor must not overlap a call in
/// another thread; to stop such a call, Cancel() it first.  Cancel() may be
/// called at any time.
class QMAPI_EXPORT FirewallAdmin {
 public:
  /// @brief Makes a disconnected object (state QMAPI::disconnected).
  FirewallAdmin();
  /// @brief Disconnects (Disconnect()) and wipes the password.
  virtual ~FirewallAdmin();
  FirewallAdmin(const FirewallAdmin&) = delete;             ///< Not copyable.
  FirewallAdmin& operator=(const FirewallAdmin&) = delete;  ///< Not copyable.

  /// @brief Opens the management connection and reads the firewall's
  /// description.
  ///
  /// Connects by TCP and proves knowledge of the password (the traffic is
  /// then protected as the firewall asks), reads the description
  /// (GetFirewallInfo()) and the clock offset (RemoteTimeToLocalTime()), and
  /// starts the monitor thread.  The state passes through
  /// QMAPI::connecting and QMAPI::reading_description to QMAPI::connected.
  /// The time-outs are those of SetTimeouts().  On an object that is
  /// already connected (IsConnected(), also in the states
  /// QMAPI::connection_lost and QMAPI::not_responding) it returns true at
  /// once and changes nothing, whatever the arguments.  A failure after the
  /// TCP connection was made closes it again.
  /// @param host A dotted IPv4 address, an IPv6 address ("2001:db8::1",
  /// brackets allowed) or a name, whose addresses of both families are tried
  /// in turn until one answers within the connect time-out.
  /// @param password The management password.  Kept, in memory wiped at
  /// Disconnect(), for the gateway-control and FirewallTransfer connections
  /// of this connection.
  /// @param port The management port; 0 for the default, 418.  The
  /// gateway-control service is reached at @p port - 2 (416 by default).
  /// @return true when connected; false with errno (the object is then
  /// disconnected, or in state QMAPI::connecting when the firewall was not
  /// reached).
  /// @errno EFAULT: @p host does not resolve.  EACCES: the firewall refused
  /// the password.  ENETUNREACH, EHOSTUNREACH and the like: the TCP connect
  /// failed.  ENOENT, ENOEXEC: the key negotiation failed on this side.
  /// ENOMEM.  While the description is read: the errno of the failed step
  /// (ENODATA: the firewall gave no host name or address; ENOENT: its
  /// version program did not run; EFAULT: a version line without a
  /// version; the network's errno when the connection broke on one of the
  /// description's own requests, which do not raise).
  /// @throws QVException when the connection is refused (ECONNREFUSED),
  /// reset or closed (ECONNRESET, EPIPE), cancelled (ECANCELED), broken by
  /// bytes that are no valid handshake (EINVAL, EPROTO) or not answered in
  /// time (ETIMEDOUT), during the handshake or during the commands and
  /// files of the description's reading.  The state is then
  /// QMAPI::connection_lost or QMAPI::not_responding, or
  /// QMAPI::disconnected when the connection had been made (it is closed
  /// again).
  bool Connect(const std::string& host, const std::string& password, unsigned short port);
  /// @brief Connects over streams that a factory opens instead of TCP
  /// connections of the library's own: an SSH tunnel, a proxy process, a
  /// socket the caller connected.
  ///
  /// The factory opens the management connection's stream and every
  /// further connection to the firewall while this one lasts: the
  /// gateway-control connection of each gateway request and the
  /// connections of a FirewallTransfer.  Time-outs, Cancel(), the
  /// keep-alive probe and the states behave as for Connect(); nothing else
  /// of Connect() changes.
  /// @param hostLabel Names the firewall in messages and in transfer
  /// records; it is never resolved.
  /// @param password The management password.
  /// @param port As for Connect(): 0 or 418 give the management port 418
  /// and the control port 416, any other value @p port and @p port - 2;
  /// the factory receives these.
  /// @param factory Opens one stream per call (QMAPI::StreamFactory).
  /// @return true when connected (also when already connected); false with
  /// errno, the object then in state QMAPI::connecting or disconnected as
  /// for Connect().
  /// @errno The factory's errno when it failed (a connection error among
  /// those below raises instead).  EBADF: it handed over descriptors that
  /// are not open.  EINVAL: @p factory is empty.  Otherwise as Connect().
  /// @throws QVException as Connect(): a stream refused, reset or closed
  /// (the factory's ECONNREFUSED included), cancelled, or not answered in
  /// time (the factory's ETIMEDOUT included).
  /// @note Ownership: every stream the factory returns belongs to the
  /// library from that return on.  The library closes its descriptors when
  /// the connection ends (Disconnect(), a failed handshake) and then calls
  /// its QMAPI::Stream::onClose once.  The factory is kept until
  /// Disconnect().
  bool ConnectVia(const std::string& hostLabel, const std::string& password, unsigned short port,
                  QMAPI::StreamFactory factory);
  /// @brief Tells whether the object is connected through ConnectVia()'s
  /// factory.
  /// @return false when not connected or connected by Connect().
  bool IsConnectedVia() const;
  /// @brief How the management connection's traffic is protected.
  /// @return The mode its handshake settled; QMAPI::protection_none when
  /// not connected.
  QMAPI::FIREWALL_PROTECTION GetProtection() const;
  /// @brief Closes the connection.
  ///
  /// Closes the open remote files (sending what FirewallFile::FPuts()
  /// buffered when the connection still works, never raising), stops the
  /// monitor thread, says goodbye to the firewall and releases the
  /// connection, wipes the password and clears a Cancel().  Returns within
  /// about a second whatever the firewall does.  On a disconnected object it
  /// only clears a Cancel().
  /// @return true, always.
  bool Disconnect();
  /// @brief Replaces the password that the gateway-control and
  /// FirewallTransfer connections of the current connection use; the
  /// management connection is not touched, and the next Connect() replaces
  /// it again.
  /// @param password The management password.
  void SetPassword(const std::string& password);
  /// @brief Tells whether the object holds a management connection.
  /// @return true from the start of the description reading in Connect() to
  /// Disconnect(), also in the states QMAPI::connection_lost and
  /// QMAPI::not_responding.
  bool IsConnected() const;
  /// @brief Tells whether the firewall is this machine: its host name, up
  /// to the first ".", equals this machine's (also true when this machine's
  /// name cannot be read).
  /// @return The answer found by Connect(); false when disconnected.
  bool IsLocal() const;
  /// @brief The connection state.
  ///
  /// In state QMAPI::connected it probes the connection with one small
  /// request, at most once in 15 seconds (later calls return the last
  /// answer); a failed probe moves the state to QMAPI::connection_lost or
  /// QMAPI::not_responding without raising.  Other states are returned
  /// without a request.
  /// @return A QMAPI::FIREWALL_STATE value; -1 with errno ENOLCK when the
  /// connection's lock could not be taken.
  int GetState();
  /// @brief Tells whether the gateway runs: whether a gateway-control
  /// connection can be opened and its greeting is answered.
  /// @param useCache true to take an answer found within the last 15
  /// seconds instead of asking again.
  /// @return true when the gateway answers.
  /// @errno ENOTCONN: the state is not QMAPI::connected.  Otherwise the
  /// errno of the failed attempt (ECONNREFUSED, ETIMEDOUT, EACCES, ENOLCK,
  /// ...).  Does not raise.
  bool IsGatewayUp(bool useCache);
  /// @brief Sets how often the monitor thread probes the connection.
  /// @param seconds 1 to 361; the default is 5.
  /// @return true; false with errno EINVAL for a value out of range.
  bool SetKeepalive(int seconds);
  /// @brief Sets the time-outs of the connections this object opens from now
  /// on: the next Connect() (for its requests until Disconnect()), each
  /// gateway-control exchange and the FirewallTransfer connections.  An open
  /// management connection keeps the time-outs it was opened with.
  /// @param connectSeconds Seconds for connecting: the TCP connect and the
  /// whole handshake.  0 or less: the configured default
  /// (qmgmt.connect_timeout of the product's config.cf).
  /// @param requestSeconds Seconds to wait for one reply.  0 or less: the
  /// configured default (qmgmt.timeout).
  void SetTimeouts(int connectSeconds, int requestSeconds);
  /// @brief Cancels what this object is doing.
  ///
  /// A Connect(), and every request waiting or started from now on, fail at
  /// once with errno ECANCELED (the members that raise do so, as for a
  /// broken connection); a connected object moves to state
  /// QMAPI::connection_lost.  Safe to call from any thread and from a signal
  /// handler (it only sets a flag and shuts the sockets of the object's
  /// connections down; a ConnectVia() stream of two pipes, which cannot be
  /// shut down, sees the flag within 100 ms).  It holds until Disconnect(),
  /// which clears it, so that the object can connect again.
  void Cancel();
  /// @brief The loop of the monitor thread, which Connect() starts; not for
  /// callers.
  ///
  /// Probes the connection every SetKeepalive() seconds until Disconnect();
  /// a failed probe moves the state without raising.
  /// @return false when the loop already runs on a connected object; true
  /// when the loop ended, or at once on a disconnected object.
  bool Monitor();

  /// @brief Takes the file-open lock, which an open FirewallFile holds from
  /// its open to its close, waiting without a time limit.
  ///
  /// Holding it keeps other threads from opening remote files through this
  /// object; remote files cannot be opened in the holding thread either
  /// (ENOLCK).  Release it with ReleaseFileOpenAccess() in the same thread.
  /// @return The result of QVMutex::Lock().
  bool AcquireFileOpenAccess() const;
  /// @brief Releases the file-open lock taken with AcquireFileOpenAccess().
  /// @return The result of QVMutex::Unlock(): false when the calling thread
  /// does not hold it.
  bool ReleaseFileOpenAccess() const;
  /// @brief Takes the connection's lock, which every request holds for
  /// itself and its reply, waiting without a time limit.
  ///
  /// Holding it keeps other threads' requests (and the monitor's probe) off
  /// the connection, so that several requests of the holding thread follow
  /// each other; the lock is recursive, so the holding thread's own
  /// requests go through.  Hold it briefly, and open no remote file while
  /// holding it (opening takes the file-open lock first, so that could
  /// deadlock with another thread's open).
  /// @return The result of QVMutex::Lock().
  bool AcquireFileSystemAccess() const;
  /// @brief Releases the lock taken with AcquireFileSystemAccess().
  /// @return The result of QVMutex::Unlock(): false when the calling thread
  /// does not hold it.
  bool ReleaseFileSystemAccess() const;
  /// @brief Takes the gateway-control lock, which each gateway-control
  /// exchange holds, waiting without a time limit.
  /// @return The result of QVMutex::Lock().
  bool AcquireControlAccess() const;
  /// @brief Releases the lock taken with AcquireControlAccess().
  /// @return The result of QVMutex::Unlock(): false when the calling thread
  /// does not hold it.
  bool ReleaseControlAccess() const;
  /// @brief The management connection's descriptor in the protocol layer.
  /// @return The descriptor; all ones (unsigned long)-1 when not connected.
  unsigned long GetFileSystemHandle() const;
  /// @brief The gateway-control connection's descriptor in the protocol
  /// layer; set only during a gateway-control exchange.
  /// @return The descriptor; all ones (unsigned long)-1 when there is none.
  unsigned long GetControlHandle() const;

  /// @brief Converts a time of the firewall's clock to this machine's.
  ///
  /// Adds the offset (this machine's clock minus the firewall's) measured by
  /// Connect(), and lowered by EnumConnections() when the firewall's clock
  /// has run ahead since.
  /// @param t Seconds since 1970 on the firewall's clock; receives seconds
  /// since 1970 on this machine's clock.
  void RemoteTimeToLocalTime(long& t) const;
  /// @brief Tells whether a process exists on this machine (not on the
  /// firewall); a process of another user counts.
  /// @param pid A process id of this machine.
  /// @return true when the process exists.
  bool IsProcessAlive(long pid) const;
  /// @brief Writes a line into the firewall's log through its logger
  /// command, under the tag "qmc".
  /// @param format A printf format; the text is cut at 1023 bytes and
  /// handed to the logger as one argument.
  /// @return Shell()'s result: true when the logger ran.
  /// @errno As Shell(); EINVAL when the text cannot be quoted for a Windows
  /// NT firewall.
  /// @throws QVException as Shell().
  bool LogEvent(const char* format, ...) QMAPI_PRINTF(2, 3);

  /// @brief Runs a command line on the firewall and waits for it to end.
  ///
  /// The line is handed to the firewall's command interpreter as it is:
  /// quoting its words is the caller's.  Its output is not returned (see
  /// ShellOutput()).  The command must end within the request time-out
  /// (SetTimeouts()), or the firewall counts as not responding.
  /// @param command The command line, at most 4146 bytes.
  /// @param result When not null: receives the value the firewall reports,
  /// the command's exit status (0 or more) when it ran; -1 when it did not.
  /// Not written when the object is not connected.
  /// @return true when the command ran, whatever its exit status.
  /// @errno EINVAL: not connected, or @p command longer than 4146 bytes.
  /// EACCES: the connection's lock could not be taken.  The firewall's errno
  /// when it could not run the command.
  /// @throws QVException when the connection is broken or not responding.
  bool Shell(const std::string& command, int* result);
  /// @brief Deletes a file on the firewall ("rm").
  /// @param path The file's path on the firewall.
  /// @return true when the file was deleted (the command's exit status was
  /// 0).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: ENOENT (or the
  /// status request's other errno) when @p path cannot be found, EISDIR
  /// when it is a directory, EIO otherwise.
  /// @throws QVException as Shell().
  bool FDelete(const std::string& path);
  /// @brief Copies a file on the firewall ("cp").
  /// @param from The file's path on the firewall.
  /// @param to The copy's path, or a directory to copy into.
  /// @return true when the file was copied (the command's exit status was
  /// 0).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: ENOENT (or the
  /// status request's other errno) when @p from cannot be found, EISDIR
  /// when it is a directory, EIO otherwise (a destination that cannot be
  /// written, say).
  /// @throws QVException as Shell().
  bool FCopy(const std::string& from, const std::string& to);
  /// @brief Moves a file on the firewall ("mv").
  /// @param from The file's path on the firewall.
  /// @param to The new path, or a directory to move into.
  /// @return true when the file was moved (the command's exit status was
  /// 0).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: ENOENT (or the
  /// status request's other errno) when @p from cannot be found, EIO
  /// otherwise.
  /// @throws QVException as Shell().
  bool FMove(const std::string& from, const std::string& to);
  /// @brief Renames a file on the firewall ("mv" on Unix, "rename" on
  /// Windows NT).
  /// @param from The file's path on the firewall.
  /// @param to The new name: on a Windows NT firewall a bare name, which
  /// keeps the file in its directory; on Unix a path.
  /// @return true when the file was renamed (the command's exit status was
  /// 0).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: ENOENT (or the
  /// status request's other errno) when @p from cannot be found, EIO
  /// otherwise (a name already taken, say).
  /// @throws QVException as Shell().
  bool FRename(const std::string& from, const std::string& to);
  /// @brief Gives a file the current modification time, creating it empty
  /// when it does not exist.
  ///
  /// Unix: "touch".  Windows NT, which has no such command: a missing file
  /// is created by opening it for appending; an existing one is copied to
  /// PATH.tmp, which replaces the original once its size is checked.
  /// @param path The file's path on the firewall.
  /// @return true when the command (Unix) or every step (Windows NT) went
  /// through with exit status 0.
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted.  When
  /// the command failed (Unix): ENOENT when the directory of @p path is
  /// missing, ENOTDIR when it is a file, EIO otherwise.  On Windows NT the
  /// errno of the step that failed: EIO when the copy failed or came out
  /// short (the original is then kept and the copy removed); as FDelete()
  /// when the original cannot be deleted (the copy is removed); as
  /// FRename() when the copy cannot take its name (it is then left as
  /// PATH.tmp).
  /// @throws QVException as Shell().
  bool FTouch(const std::string& path);
  /// @brief Appends the names of the files that match @p pattern to a list
  /// of strings that the caller owns and must delete.
  ///
  /// Every entry appended is a std::string allocated with @c new; the
  /// caller owns it and must @c delete each one, for instance
  /// <tt>for (std::string* s : names) delete s;</tt>.  On failure (false,
  /// or a raised QVException) nothing is appended and nothing is left
  /// allocated.  Entries already in @p names are left as they are.
  /// Otherwise as the std::vector form.
  /// @param pattern As for the std::vector form.
  /// @param names Receives the new entries at its end.
  /// @return true when the listing was read whole, also when nothing
  /// matched.
  /// @errno As for the std::vector form; ENOMEM.
  /// @throws QVException when the connection is broken or not responding.
  bool FEnum(const std::string& pattern, std::list<std::string*>& names);
  /// @brief Appends the names of the files that match @p pattern.
  ///
  /// Lists with "ls -1" into a scratch file of this call in the firewall's
  /// state directory (FirewallSystemInfo::m_ConfigDir), which it reads
  /// through a FirewallFile and removes.  Each name is the last component
  /// of a listed path; the order is the listing's.  On failure (false, or a
  /// raised QVException) nothing is appended; entries already in @p names
  /// are left as they are.
  /// @param pattern A path that may hold the wildcards "*", "?" and bracket
  /// expressions such as "[0-9]"; every other character is literal.  A
  /// directory's path lists the names in it.
  /// @param names Receives the names at its end.
  /// @return true when the listing was read whole, also when nothing
  /// matched.
  /// @errno As Shell(); EINVAL also for a pattern that cannot be quoted;
  /// EMSGSIZE for a listing of more than 65536 names; the errno of opening
  /// or reading the listing (as FirewallFile::FOpen() and
  /// FirewallFile::FGets()); EIO when the listing ended early.
  /// @throws QVException when the connection is broken or not responding.
  bool FEnum(const std::string& pattern, std::vector<std::string>& names);
  /// @brief Reads a file's status on the firewall.
  ///
  /// The firewall reports size, permission and type bits, and modification
  /// time; every other field is 0, except st_atime and st_ctime, which hold
  /// only the clock offset and carry no meaning.
  /// @param path The file's path on the firewall, at most 3996 bytes.
  /// @param status Receives st_size (bytes, up to 4 GiB), st_mode and
  /// st_mtime (seconds since 1970, converted to this machine's clock,
  /// RemoteTimeToLocalTime()).
  /// @return true when the status was read.
  /// @errno EINVAL: not connected.  ENOLCK: the connection's lock could not
  /// be taken.  ENAMETOOLONG: @p path too long.  The firewall's errno
  /// (ENOENT, EACCES, ...).
  /// @throws QVException when the connection is broken or not responding.
  bool FStat(const std::string& path, struct stat& status);
  /// @brief Tells whether the firewall can give a file's status: whether
  /// the file (or directory) exists and is reachable.
  /// @param path The file's path on the firewall.
  /// @return true when it exists; false with the firewall's errno (ENOENT)
  /// when it does not, or on failure with errno as FStat().
  /// @throws QVException when the connection is broken or not responding.
  bool FExists(const std::string& path);
  /// @brief Creates a directory on the firewall ("mkdir"; the parent must
  /// exist).
  /// @param path The new directory's path on the firewall.
  /// @return true when the directory was created (the command's exit
  /// status was 0).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: EEXIST when
  /// @p path exists (a directory or a file), ENOENT when its parent is
  /// missing, ENOTDIR when the parent is a file, EIO otherwise.
  /// @throws QVException as Shell().
  bool FCreateDir(const std::string& path);
  /// @brief Removes a directory on the firewall.
  /// @param path The directory's path on the firewall.
  /// @param recursive true: with everything in it ("rm -rf"); false: only
  /// when empty ("rmdir").
  /// @return true when the directory was removed (the command's exit status
  /// was 0; a Unix firewall's "rm -rf" also succeeds for a path that is not
  /// there).
  /// @errno As Shell(); EINVAL also for a path that cannot be quoted (see
  /// the class description).  When the command failed: ENOENT (or the
  /// status request's other errno) when @p path cannot be found.  Without
  /// @p recursive: ENOTDIR when it is not a directory, ENOTEMPTY when the
  /// directory is still there (what rmdir mostly fails for; also reported
  /// when permissions kept it).  With @p recursive: EIO.
  /// @throws QVException as Shell().
  bool FDeleteDir(const std::string& path, bool recursive);
  /// @brief Copies a file of this machine to the firewall, under its final
  /// name (see FPushAtomic() for a copy that never leaves a partial file).
  ///
  /// The remote file is created or truncated first; a failure leaves it
  /// partly written.  Holds the object's one open remote file meanwhile.
  /// @param local The file on this machine.
  /// @param remote The destination's path on the firewall.
  /// @param text true: text mode, the firewall stores the line ends its
  /// system uses; false: the bytes as they are.
  /// @return true when every byte was written and the file closed.
  /// @errno The local open's or read's errno (ENOENT, EACCES, EISDIR, EIO,
  /// ...); the errno of FirewallFile::FOpen(), FirewallFile::FWrite() and
  /// FirewallFile::FClose().
  /// @throws QVException when the connection is broken or not responding.
  bool FPush(const std::string& local, const std::string& remote, bool text);
  /// @brief Copies a file of the firewall to this machine, under its final
  /// name (see FPullAtomic() for a copy that never leaves a partial file).
  ///
  /// The local file is created or truncated first; a failure leaves it
  /// partly written (or empty).  Holds the object's one open remote file
  /// meanwhile.
  /// @param remote The file's path on the firewall.
  /// @param local The destination on this machine.
  /// @param text true: text mode, line ends become this system's; false:
  /// the bytes as they are.
  /// @return true when the whole file was copied.
  /// @errno ENOENT whenever the local file cannot be created, whatever the
  /// reason; the errno of FirewallFile::FOpen() and FirewallFile::FRead()
  /// (EISDIR for a directory, ...); EIO or the local write's errno.
  /// @throws QVException when the connection is broken or not responding.
  bool FPull(const std::string& remote, const std::string& local, bool text);

  /// @brief Replaces @p remote with the local file as one step.
  ///
  /// The data goes to a temporary name in the remote file's directory
  /// (".NAME.qmtmp.TOKEN", unique to this call); its size on the firewall is
  /// checked against what was sent (in text mode counting the line ends the
  /// firewall's system stores); then it is renamed over @p remote, which on
  /// a Unix firewall keeps the permission bits of the file it replaces.  On
  /// any failure or cancel the temporary file is removed and the old file
  /// stays as it was.  Like FPush() it holds the object's one open remote
  /// file while it writes.
  /// @param local The file on this machine.
  /// @param remote The destination's path on the firewall.
  /// @param text true: text mode, the firewall stores the line ends its
  /// system uses; false: the bytes as they are.
  /// @param progress When set: called after each block of 4096 bytes; false
  /// cancels the copy.
  /// @param leftover When not null: receives the temporary file's remote
  /// name when its removal could not be done (the connection broke), so
  /// that the caller can remove it on a new connection; cleared otherwise.
  /// @return true when @p remote holds the new file.
  /// @errno What the local read or the remote request left (ENOENT,
  /// EACCES, ...); EISDIR when @p remote is a directory; EIO when the stored
  /// size differs from what was sent; EPERM when the permission bits could
  /// not be carried over; ECANCELED when @p progress returned false; EINVAL
  /// when not connected or for a name that cannot be quoted; the network's
  /// errno (EPIPE, ECONNRESET, ETIMEDOUT, ...) when the connection broke.
  /// Does not raise: a broken connection gives false, and the object's state
  /// says why.
  bool FPushAtomic(const std::string& local, const std::string& remote, bool text,
                   const QMAPI::Progress& progress = {}, std::string* leftover = nullptr);
  /// @brief Copies @p remote to @p local as one step.
  ///
  /// The data goes to a temporary name beside @p local and takes its place
  /// only when the whole file arrived and the firewall's size of it matched
  /// (a file that grows while it is read, such as a log, is copied as far as
  /// it reached at the end); on every failure the temporary file is removed
  /// and a file already at @p local is left untouched.  Holds the object's
  /// one open remote file while it reads.
  /// @param remote The file's path on the firewall.
  /// @param local The destination on this machine.
  /// @param text true: text mode, line ends become this system's; false:
  /// the bytes as they are.
  /// @param progress When set: called after each block of up to 4096 bytes
  /// with the firewall's position and the size at the open; false cancels
  /// the copy.
  /// @return true when @p local holds the whole file.
  /// @errno ENOENT when @p local's directory does not exist, EISDIR when
  /// @p local is a directory, EACCES and the like for other local failures;
  /// the remote request's errno; EIO when the size did not match; ECANCELED
  /// when @p progress returned false; EINVAL when not connected; the
  /// network's errno (EPIPE, ECONNRESET, ETIMEDOUT, ...) when the connection
  /// broke.  Does not raise.
  bool FPullAtomic(const std::string& remote, const std::string& local, bool text,
                   const QMAPI::Progress& progress = {});
  /// @brief Runs a command line on the firewall and returns what it wrote.
  ///
  /// The command's standard output and standard error go to a scratch file
  /// unique to this call in the state-file directory
  /// (FirewallSystemInfo::m_ConfigDir), which is then read and removed.  On
  /// a Unix firewall the line runs as one group, so that every command of a
  /// list or pipeline is captured.  As for Shell(), quoting is the caller's
  /// and the command must end within the request time-out.
  /// @param command The command line.
  /// @param result When not null: receives the command's exit status as
  /// Shell() gives it, -1 when it did not run.
  /// @param output Cleared, then receives the output; on failure it may
  /// hold part of it.
  /// @return true when the command ran and its output was read, whatever
  /// its exit status.
  /// @errno As Shell() or the file read left it; EINVAL also when not
  /// connected; EFBIG when the output passes 64 MiB; the network's errno
  /// (EPIPE, ECONNRESET, ETIMEDOUT, ...) when the connection broke.  Does not
  /// raise.
  bool ShellOutput(const std::string& command, int* result, std::string& output);

  /// @brief Starts the gateway unless it already answers (IsGatewayUp()).
  ///
  /// Runs the firewall's start script ("bin/startgw2" in the installation
  /// directory; "startgw2.cmd" on Windows NT), then waits for the
  /// gateway-control service to answer: 10 probes, one second apart.
  /// @return true when the gateway answers.
  /// @errno As Shell(); when the gateway does not come up, the last probe's
  /// errno (ECONNREFUSED, ETIMEDOUT, ...).
  /// @throws QVException when the management connection is broken or not
  /// responding (while the script is run).
  bool GatewayStart();
  /// @brief Stops the gateway.
  ///
  /// Tells the gateway-control service to stop (when it answers), runs the
  /// firewall's stop script ("bin/stopgw"; "stopgw.cmd" on Windows NT) and
  /// checks that the gateway no longer answers.
  /// @return true when the gateway is stopped (also when it was not
  /// running).
  /// @errno EPERM: the gateway-control service refused.  EBUSY: the gateway
  /// still answers after the script.  The network's errno when the stop
  /// command failed on the gateway-control connection (not on Windows NT);
  /// as Shell() for the script.
  /// @throws QVException when the management connection is broken or not
  /// responding (while the script is run).
  bool GatewayStop();
  /// @brief Tells the gateway to read its configuration again.
  ///
  /// When the gateway-control service does not answer, the gateway is
  /// started instead (by the start request on the management connection)
  /// and the result tells whether it then answers.
  /// @return true when the gateway took the command (or came up).
  /// @errno EPERM: the gateway refused.  The network's errno of the
  /// gateway-control connection; when the gateway was started: EINVAL when
  /// not connected, the firewall's errno, or the probe's errno.
  /// @throws QVException when the management connection is broken or not
  /// responding (only when the gateway is started).
  bool GatewayReconfigure();
  /// @brief Kills one connection through the gateway.
  /// @param id The connection's number (FirewallConnection::m_Id).
  /// @return true when the gateway killed it.
  /// @errno EINVAL: @p id is 0.  EPERM: the gateway refused (no such
  /// connection, say).  The errno of the gateway-control connection
  /// (ECONNREFUSED when the gateway is not running, ETIMEDOUT, EACCES,
  /// ENOLCK, ...).  Does not raise.
  bool GatewayKillConnection(unsigned long id);
  /// @brief Appends the connections that pass through the gateway to a
  /// list of objects that the caller owns and must delete.
  ///
  /// Every entry appended is a FirewallConnection allocated with @c new;
  /// the caller owns it and must @c delete each one.  Each entry's context
  /// is this object (FirewallConnection::Kill()).  Entries already in
  /// @p connections are left as they are.  Durations are corrected by the
  /// clock offset, which this call lowers when the firewall's clock has run
  /// ahead (RemoteTimeToLocalTime()).  A listing cut short by a failed read
  /// or a closed connection fails, and appends nothing.
  /// @param connections Receives the new entries at its end.
  /// @return true when @p connections is not empty afterwards; false when
  /// it is (errno 0 when the gateway listed no connection) or on failure.
  /// @errno 0: the gateway listed no connection.  EMSGSIZE: more than 65536
  /// connections (none is appended).  The errno of the gateway-control
  /// connection (ECONNREFUSED when the gateway is not running, ETIMEDOUT,
  /// EACCES, ENOLCK, EIO, ECONNRESET when it closed before the listing's end,
  /// ...).  Does not raise.
  bool EnumConnections(std::list<FirewallConnection*>& connections);
  /// @brief Halts the firewall's host ("/sbin/halt"), then disconnects.
  ///
  /// Allowed only for appliance models
  /// (FirewallSystemInfo::m_bHaltAllowed).
  /// @return true when the command ran (the object is then disconnected).
  /// @errno EINVAL: not allowed, or not connected.  As Shell().
  /// @throws QVException as Shell().
  bool SystemShutdown();
  /// @brief Reboots the firewall's host ("/sbin/reboot"), then disconnects.
  ///
  /// Allowed only for appliance models
  /// (FirewallSystemInfo::m_bRebootAllowed).
  /// @return true when the command ran (the object is then disconnected).
  /// @errno EINVAL: not allowed, or not connected.  As Shell().
  /// @throws QVException as Shell().
  bool SystemReboot();
  /// @brief Restarts the firewall's management service ("bin/restart" in the
  /// installation directory; "restart" on Windows NT), then disconnects.
  ///
  /// Allowed only where FirewallSystemInfo::m_bServiceRestart is set
  /// (Windows NT).
  /// @return true when the command ran (the object is then disconnected).
  /// @errno EINVAL: not allowed, or not connected.  As Shell().
  /// @throws QVException as Shell().
  bool ServiceRestart();

  /// @brief Copies the firewall's description read by Connect().  Sends no
  /// request.
  /// @param info Receives the description.
  /// @return true; false with errno EINVAL when not connected.
  bool GetFirewallInfo(FirewallSystemInfo& info) const;

  /// @brief Takes or gives up the configuration lock.
  ///
  /// The lock is an advisory file ("lockfile.pk" in the state-file
  /// directory) naming its holder: this machine's host name, this process's
  /// id and the time of this connection.  The firewall does not enforce it;
  /// the programs that use this library honour it.  Taking it is not atomic
  /// and does not look at a current holder: call CheckAccess() first.
  /// @param Mode QMAPI::readwrite writes the lock file, replacing what is
  /// there; QMAPI::readonly deletes it when this object holds the lock
  /// (CheckAccess() gives QMAPI::lockedbyself) and otherwise leaves it.
  /// @return true when the lock file was written or deleted, or nothing was
  /// to be done.
  /// @errno EFAULT: this machine's host name cannot be read.  The errno of
  /// writing the file (as FirewallFile::FOpen(), FirewallFile::FPuts(),
  /// FirewallFile::FClose()) or of deleting it (as FDelete()).
  /// @throws QVException when the connection is broken or not responding.
  bool SetAccess(QMAPI::FIREWALL_CONTROL_MODE Mode);
  /// @brief Tells who holds the configuration lock.
  ///
  /// A holder on this machine whose process has ended counts as unlocked (a
  /// stale lock); a holder on another machine is never taken for stale.  A
  /// missing or unreadable lock file counts as unlocked: failures are not
  /// reported.  Without @p refresh an answer less than 15 seconds old is
  /// reused; the file is read again only when its modification time
  /// changed.
  /// @param host Receives the holder's host name when the lock file names
  /// one; not meaningful when the result is QMAPI::unlocked.
  /// @param pid Receives the holder's process id, as text, likewise.
  /// @param refresh true to look at the lock file now.
  /// @return The lock's status.
  /// @throws QVException when the connection is broken or not responding.
  QMAPI::FIREWALL_CONTROL_STATUS CheckAccess(std::string& host, std::string& pid, bool refresh);

 protected:
  /// @brief Registers an open file, so that Disconnect() closes it; called
  /// by FirewallFile::FOpen().
  /// @param file The file; not owned.
  void AddOpenFile(FirewallFile& file);
  /// @brief Removes a file from the registry; called by
  /// FirewallFile::FClose().
  /// @param file The file.
  void RemoveOpenFile(FirewallFile& file);
  /// @brief Moves the state after a failed request, from errno and from what
  /// the management connection says ended it.
  ///
  /// A broken connection, or errno EPIPE, EMSGSIZE, ECONNRESET, ENOBUFS,
  /// ESHUTDOWN, ECONNREFUSED or ECANCELED, gives QMAPI::connection_lost; a
  /// time-out, or errno EIO, ENODEV or ETIMEDOUT, gives
  /// QMAPI::not_responding; any other errno changes nothing.  errno is kept
  /// (ECANCELED after Cancel()).
  /// @param raise true to raise QVException when the state moved.
  /// @throws QVException when @p raise is true and the state moved.
  void UpdateStateFromError(bool raise);

 private:
  friend class FirewallFile;
  friend class FirewallTransfer;

  void CloseAllFirewallFiles();
  // The error mapping with what the protocol layer says ended the
  // connection (its fault kind) ahead of errno.
  void MapFailure(int fault, bool raise);
  void WipePassword();
  bool ReadFirewallInfo(FirewallSystemInfo& info);
  bool StatRequest(const std::string& path, struct stat& status);
  // The last step of a push: renames the complete temporary file `temp`
  // (`stored` bytes on the firewall) over `remote`, carrying over the
  // permission bits `old_mode` of the file it replaces (when `replaces`).
  // Checks the outcome; may raise like Shell.
  bool PlaceTemporary(const std::string& temp, const std::string& remote, unsigned long long stored,
                      bool replaces, unsigned old_mode);
  bool ConnectWith(const std::string& host, const std::string& password, unsigned short port,
                   std::shared_ptr<const QMAPI::StreamFactory> factory);
  bool GwControlConnect();
  bool GwControlStart();
  bool GwControlStop();
  bool GwControlDisconnect();

  FirewallSystemInfo m_Info;
  std::list<FirewallFile*> m_OpenFiles;
  mutable QVMutex m_FileOpenMutex;
  mutable QVMutex m_FileSystemMutex;
  mutable QVMutex m_ControlMutex;
  volatile bool m_bLocal;
  volatile bool m_bMonitoring;
  volatile bool m_bConnected;
  volatile bool m_bGatewayUp;
  unsigned long m_FileSystemHandle;
  unsigned long m_ControlHandle;
  volatile int m_Keepalive;
  int m_PollInterval;
  long m_TimeOffset;
  unsigned short m_Port;
  unsigned short m_ControlPort;
  std::string m_Host;  // as Connect was given it, for further connections
  // ConnectVia's factory for further connections; null after Connect.
  std::shared_ptr<const QMAPI::StreamFactory> m_Factory;
  std::string m_Password;
  unsigned long m_MonitorThread;
  long m_ConnectTime;
  long m_AccessCheckDue;
  long m_GatewayCheckDue;
  long m_StateCheckDue;
  long m_LockFileTime;
  QMAPI::FIREWALL_CONTROL_STATUS m_AccessStatus;
  std::string m_LockHost;
  std::string m_LockPid;
  volatile int m_State;  // a QMAPI::FIREWALL_STATE
  int m_ConnectTimeout;  // seconds, 0 or less: the configured default
  int m_RequestTimeout;
  volatile int m_Cancelled;  // set by Cancel, cleared by Disconnect

  // Lets Disconnect wake the monitor thread from its one-second sleep and
  // learn when it has finished, instead of waiting out whole seconds.
  struct MonitorWake;
  std::unique_ptr<MonitorWake> m_Wake;
  static unsigned MonitorThreadMain(void* admin);
};
