// FirewallAdmin: one object per managed firewall.  It owns the management
// connection, the firewall's description read at connection time, the
// registry of remote files open through it, three locks and a monitor thread
// that probes the connection.  Members report success as bool (or a count)
// and the reason in errno; a broken or timed-out management connection
// raises a QVException from the members that ask for it.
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

namespace QMAPI {

enum FIREWALL_CONTROL_MODE {
  readonly = 0,   // give up the configuration lock
  readwrite = 1,  // take it
};

enum FIREWALL_CONTROL_STATUS {
  unlocked = 0,
  lockedbyself = 1,
  lockedbyother = 2,
};

// The connection states that FirewallAdmin::GetState returns.
enum FIREWALL_STATE {
  disconnected = 0,
  disconnecting = 1,
  connecting = 2,
  connected = 3,
  reading_description = 4,  // connected, the description not yet read
  connection_lost = 5,      // lost, refused, or broken by an invalid reply
  not_responding = 6,
};

// FirewallSystemInfo::m_SystemType.
enum FIREWALL_SYSTEM_TYPE {
  system_unix = 0,
  system_windows_nt = 1,
  system_appliance = 4,
  system_not_read = 6,
};

// Called by the atomic copies after each block with the bytes moved so far
// and the whole file's size (as stored on the side that is read).
// Returning false cancels the copy, which then fails with ECANCELED.
using Progress = std::function<bool(unsigned long long done, unsigned long long total)>;

}  // namespace QMAPI

// The description of a connected firewall.
class QMAPI_EXPORT FirewallSystemInfo {
 public:
  FirewallSystemInfo();
  FirewallSystemInfo(const FirewallSystemInfo& other);
  FirewallSystemInfo& operator=(const FirewallSystemInfo& other);
  virtual ~FirewallSystemInfo();

  int m_SystemType;            // a QMAPI::FIREWALL_SYSTEM_TYPE
  int m_ModelClass;            // 0..4 from the model table, 5 none recognised
  bool m_bServiceRestart;
  bool m_bHaltAllowed;
  bool m_bRebootAllowed;
  unsigned short m_MajorVersion;
  unsigned short m_MinorVersion;
  unsigned short m_PatchVersion;
  std::string m_EtcDir;
  std::string m_InstallDir;
  std::string m_ConfigDir;
  std::string m_Path3;
  std::string m_Path4;
  std::string m_Address;
  std::string m_HostName;
};

// One connection listed by the gateway-control service.
class QMAPI_EXPORT FirewallConnection {
 public:
  FirewallConnection();
  FirewallConnection(const FirewallConnection& other);
  FirewallConnection& operator=(const FirewallConnection& other);
  virtual ~FirewallConnection();

  void SetContext(const void* context);
  void* GetContext() const;
  // Kills the connection through the FirewallAdmin that listed it.
  bool Kill();

  std::string m_Service;
  std::string m_Field2;
  std::string m_Field3;
  unsigned long m_Id;
  long m_StartTime;   // firewall clock
  long m_Duration;    // seconds, local clock
  void* m_Context;
  bool m_bKilled;
};

class QMAPI_EXPORT FirewallAdmin {
 public:
  FirewallAdmin();
  virtual ~FirewallAdmin();
  FirewallAdmin(const FirewallAdmin&) = delete;
  FirewallAdmin& operator=(const FirewallAdmin&) = delete;

  // Connection and state.  host: a dotted IPv4 address, an IPv6 address
  // ("2001:db8::1", brackets allowed) or a name, whose addresses of both
  // families are tried in turn until one answers.
  bool Connect(const std::string& host, const std::string& password, unsigned short port);
  bool Disconnect();
  void SetPassword(const std::string& password);
  bool IsConnected() const;
  bool IsLocal() const;
  int GetState();
  bool IsGatewayUp(bool useCache);
  bool SetKeepalive(int seconds);
  // Time-outs of this object in seconds, for the next Connect and every
  // request after it: connecting (TCP connect and handshake) and waiting for
  // one reply.  0 or less keeps the configured default (qmgmt.connect_timeout,
  // qmgmt.timeout).
  void SetTimeouts(int connectSeconds, int requestSeconds);
  // Cancels what this object is doing: a Connect, and every request waiting
  // or started from now on, fail at once with errno ECANCELED; a connected
  // object moves to state 5 (connection_lost).  Safe to call from any thread
  // and from a signal handler (it only sets a flag and shuts the sockets of
  // the object's connections down).  It holds until Disconnect, which
  // clears it, so that the object can connect again.
  void Cancel();
  bool Monitor();

  bool AcquireFileOpenAccess() const;
  bool ReleaseFileOpenAccess() const;
  bool AcquireFileSystemAccess() const;
  bool ReleaseFileSystemAccess() const;
  bool AcquireControlAccess() const;
  bool ReleaseControlAccess() const;
  unsigned long GetFileSystemHandle() const;
  unsigned long GetControlHandle() const;

  void RemoteTimeToLocalTime(long& t) const;
  bool IsProcessAlive(long pid) const;
  bool LogEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Shell and file-system commands.
  bool Shell(const std::string& command, int* result);
  bool FDelete(const std::string& path);
  bool FCopy(const std::string& from, const std::string& to);
  bool FMove(const std::string& from, const std::string& to);
  bool FRename(const std::string& from, const std::string& to);
  bool FTouch(const std::string& path);
  // Appends the names that match `pattern` (the caller deletes those of the
  // list form); on failure, a raised exception included, appends none.  A
  // listing of more than 65536 names fails with EMSGSIZE.
  bool FEnum(const std::string& pattern, std::list<std::string*>& names);
  bool FEnum(const std::string& pattern, std::vector<std::string>& names);
  bool FStat(const std::string& path, struct stat& status);
  bool FExists(const std::string& path);
  bool FCreateDir(const std::string& path);
  bool FDeleteDir(const std::string& path, bool recursive);
  bool FPush(const std::string& local, const std::string& remote, bool text);
  bool FPull(const std::string& remote, const std::string& local, bool text);

  // Replaces `remote` with the local file as one step: the data goes to a
  // temporary name in the remote file's directory, unique to this
  // connection; its size on the firewall is checked against what was sent
  // (in text mode counting the line ends the firewall's system stores); then
  // it is renamed over `remote`, which on a Unix firewall keeps the
  // permission bits of the file it replaces.  On any failure or cancel the
  // temporary file is removed and the old file stays as it was; when the
  // removal itself cannot be done (the connection broke), `*leftover`
  // (if given) receives the temporary file's remote name so that the caller
  // can remove it on a new connection; otherwise it is cleared.
  // errno: what the local read or the remote request left; EISDIR when
  // `remote` is a directory; EIO when the stored size differs from what was
  // sent; ECANCELED when `progress` returned false; EINVAL when not
  // connected.  Like FPush it does not throw: a broken connection gives
  // false (the object's state says why).
  bool FPushAtomic(const std::string& local, const std::string& remote, bool text,
                   const QMAPI::Progress& progress = {}, std::string* leftover = nullptr);
  // Copies `remote` to `local` as one step: the data goes to a temporary
  // name beside `local` and takes its place only when the whole file arrived
  // and the firewall's size of it matched; on every failure the temporary
  // file is removed and a file already at `local` is left untouched.
  // errno: ENOENT when `local`'s directory does not exist, EISDIR when
  // `local` is a directory, EACCES and the like for other local failures;
  // the remote request's errno; EIO when the size did not match; ECANCELED
  // when `progress` returned false.  Does not throw.
  bool FPullAtomic(const std::string& remote, const std::string& local, bool text,
                   const QMAPI::Progress& progress = {});
  // Runs `command` on the firewall with its standard output and standard
  // error captured in a scratch file unique to this connection (in the
  // state-file directory), then reads that file into `output` and removes
  // it.  `*result` (may be null) receives the command's value as Shell gives
  // it.  True when the command ran and its output was read; false with
  // errno as Shell or the file read left it (EFBIG when the output passes
  // 64 MiB).  Does not throw.
  bool ShellOutput(const std::string& command, int* result, std::string& output);

  // Gateway control, connections, host control.
  bool GatewayStart();
  bool GatewayStop();
  bool GatewayReconfigure();
  bool GatewayKillConnection(unsigned long id);
  // Appends the gateway's connections (the caller deletes them); true when
  // the list is not empty.  A listing of more than 65536 connections fails
  // with EMSGSIZE and appends none of them.
  bool EnumConnections(std::list<FirewallConnection*>& connections);
  bool SystemShutdown();
  bool SystemReboot();
  bool ServiceRestart();

  // System information.
  bool GetFirewallInfo(FirewallSystemInfo& info) const;

  // Configuration access lock.
  bool SetAccess(QMAPI::FIREWALL_CONTROL_MODE Mode);
  QMAPI::FIREWALL_CONTROL_STATUS CheckAccess(std::string& host, std::string& pid, bool refresh);

 protected:
  void AddOpenFile(FirewallFile& file);
  void RemoveOpenFile(FirewallFile& file);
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
