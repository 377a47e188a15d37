// Gateway control, the connections passing through the gateway, and control
// of the firewall host.
//
// Two channels: commands and scripts run through Shell on the management
// connection, and short-lived connections to the gateway-control service
// (management port minus 2), which speaks the management protocol and takes
// one-line text commands through write requests, answering through read
// requests.
//
// Every gateway-control exchange holds m_ControlMutex from GwControlConnect
// to GwControlDisconnect.  Releasing it between the greeting and the command
// would let a second thread's GwControlConnect overwrite m_ControlHandle, so
// that the first thread's command and its disconnect went to the other
// thread's connection and its own connection leaked.
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <vector>
#include <string>

#include "api/admin_internal.h"
#include "api/gw_listing.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/platform/net.h"

namespace {

constexpr unsigned long kNoHandle = static_cast<unsigned long>(-1);
// Only the first four bytes of a short answer are examined.
constexpr int kShortAnswer = 32;

bool begins_with(const char* answer, int count, const char* expected) {
  size_t n = std::strlen(expected);
  return count >= 0 && static_cast<size_t>(count) >= n && std::memcmp(answer, expected, n) == 0;
}

// The outcome of an exchange whose answer must begin with `expected`: a
// failed request keeps its errno, any other answer is the service's refusal.
bool answered(const char* answer, int count, const char* expected) {
  if (count < 0) return false;
  if (begins_with(answer, count, expected)) return true;
  errno = EPERM;
  return false;
}

// Sends one command on a gateway-control connection and reads its answer
// into `answer`.  The answer is read only when the write reported at least
// `readAfter` bytes.  Returns the number of answer bytes, or -1 when a
// request failed.
int gw_command(int fd, const char* command, int length, char* answer, int capacity, int readAfter) {
  int sent = rem_write(fd, command, length);
  if (sent < 0) return -1;
  if (sent < readAfter) return 0;
  return rem_read(fd, answer, capacity);
}

}  // namespace

// ---------------------------------------------------------------------------
// FirewallConnection

FirewallConnection::FirewallConnection()
    : m_Id(0), m_StartTime(0), m_Duration(0), m_Context(nullptr), m_bKilled(false) {}

FirewallConnection::FirewallConnection(const FirewallConnection& other) = default;
FirewallConnection& FirewallConnection::operator=(const FirewallConnection& other) = default;
FirewallConnection::~FirewallConnection() = default;

void FirewallConnection::SetContext(const void* context) { m_Context = const_cast<void*>(context); }

void* FirewallConnection::GetContext() const { return m_Context; }

bool FirewallConnection::Kill() {
  if (m_Context == nullptr) {
    errno = EINVAL;
    return false;
  }
  // The management service's own connection and the accounting service
  // must stay up: killing them would cut off the administrator.
  if (m_Service == "readmarl" || m_Service == "tollkeep") {
    errno = EACCES;
    return false;
  }
  m_bKilled = static_cast<FirewallAdmin*>(m_Context)->GatewayKillConnection(m_Id);
  return m_bKilled;
}

// ---------------------------------------------------------------------------
// The gateway-control connection

bool FirewallAdmin::GwControlConnect() {
  if (!m_ControlMutex.Lock()) {
    errno = ENOLCK;
    return false;
  }
  auto fail = [this]() {
    admin_internal::ErrnoKeeper keep;
    ADMIN_UNLOCK(m_ControlMutex);
    return false;
  };
  rem_options options{m_ConnectTimeout, m_RequestTimeout, &m_Cancelled};
  int fd = -1;
  if (m_Factory) {
    // The factory reaches the firewall its own way (a tunnel, say), and
    // knows it by the label ConnectVia was given.
    fd = admin_internal::open_connection(m_Factory, m_Host, m_ControlPort, m_Password, &options,
                                         nullptr);
  } else {
    // The control service lives on the host that answered the management
    // connection, whatever name or address Connect was given.
    char address[PLAT_ADDR_TEXT];
    if (plat_peer_address(static_cast<int>(m_FileSystemHandle), address, sizeof address) < 0)
      return fail();
    fd = rem_connect_with(address, m_ControlPort, m_Password.c_str(), &options);
  }
  if (fd < 0) return fail();
  admin_internal::shared_store(m_ControlHandle, static_cast<unsigned long>(fd));

  char answer[kShortAnswer];
  if (gw_command(fd, "Gxx\n", 4, answer, sizeof answer, 1) < 0) {
    // A connection whose greeting failed is of no use to anyone: close it
    // here, or every failed probe leaves a socket and a connection block.
    {
      admin_internal::ErrnoKeeper keep;
      admin_internal::shared_store(m_ControlHandle, kNoHandle);
      rem_disc(fd);
    }
    return fail();
  }
  // m_ControlMutex stays held: the exchange ends with GwControlDisconnect.
  return true;
}

// Ends the exchange GwControlConnect began.  errno is kept, so that callers
// can report the failure that ended their exchange.
bool FirewallAdmin::GwControlDisconnect() {
  bool held = m_ControlMutex.HeldByCurrentThread();
  if (!held && !m_ControlMutex.Lock()) {
    errno = ENOLCK;
    return false;
  }
  admin_internal::ErrnoKeeper keep;
  // Cleared before the release, so that Cancel never shuts down a reused
  // descriptor.
  unsigned long handle = m_ControlHandle;
  admin_internal::shared_store(m_ControlHandle, kNoHandle);
  if (handle != kNoHandle) rem_disc(static_cast<int>(handle));
  ADMIN_UNLOCK(m_ControlMutex);
  return true;
}

bool FirewallAdmin::GwControlStart() {
  if (!admin_internal::shared_load(m_bConnected)) {
    errno = EINVAL;
    return false;
  }
  int result = -1;
  if (!ADMIN_WITH_LOCK(m_FileSystemMutex,
                       [&] { result = rem_gwstart(static_cast<int>(m_FileSystemHandle)); }))
    return false;
  if (result >= 0) return IsGatewayUp(false);
  admin_internal::ErrnoKeeper keep;
  UpdateStateFromError(true);
  return false;
}

bool FirewallAdmin::GwControlStop() {
  // No service answering means no gateway to stop.
  if (!GwControlConnect()) return true;
  char answer[kShortAnswer];
  int got = gw_command(static_cast<int>(m_ControlHandle), "S\n", 2, answer, sizeof answer, 1);
  GwControlDisconnect();
  if (got < 0) return m_Info.m_SystemType == QMAPI::system_windows_nt;
  if (got == 0) return true;
  return answered(answer, got, "SOK\n");
}

// ---------------------------------------------------------------------------
// Gateway

bool FirewallAdmin::GatewayStart() {
  if (IsGatewayUp(false)) return true;
  std::string script = m_Info.m_SystemType == QMAPI::system_windows_nt
                           ? std::string("startgw2.cmd")
                           : m_Info.m_InstallDir + "/bin/startgw2";
  if (!Shell(script, nullptr)) return false;
  for (int probe = 0; probe < 10; ++probe) {
    if (IsGatewayUp(false)) return true;
    if (probe < 9) plat_sleep_ms(1000);
  }
  return false;
}

bool FirewallAdmin::GatewayStop() {
  if (!GwControlStop()) return false;
  std::string script = m_Info.m_SystemType == QMAPI::system_windows_nt
                           ? std::string("stopgw.cmd")
                           : m_Info.m_InstallDir + "/bin/stopgw";
  if (!Shell(script, nullptr)) return false;
  if (!IsGatewayUp(false)) return true;
  errno = EBUSY;  // the gateway still answers
  return false;
}

bool FirewallAdmin::GatewayReconfigure() {
  if (!GwControlConnect()) return GwControlStart();
  char answer[16];
  int got = gw_command(static_cast<int>(m_ControlHandle), "R\n", 2, answer, sizeof answer, 0);
  GwControlDisconnect();
  return answered(answer, got, "ROK\n");
}

bool FirewallAdmin::GatewayKillConnection(unsigned long id) {
  if (id == 0) {
    errno = EINVAL;
    return false;
  }
  if (!GwControlConnect()) return false;
  // "S" + the id in decimal + "\n"
  std::string command = "S" + std::to_string(id) + "\n";
  char answer[kShortAnswer];
  int got = gw_command(static_cast<int>(m_ControlHandle), command.data(),
                       static_cast<int>(command.size()), answer, sizeof answer, 1);
  GwControlDisconnect();
  return answered(answer, got, "SOK\n");
}

bool FirewallAdmin::EnumConnections(std::list<FirewallConnection*>& connections) {
  if (!GwControlConnect()) return false;
  int fd = static_cast<int>(m_ControlHandle);
  if (rem_write(fd, "D\n", 2) < 0) {
    GwControlDisconnect();
    return false;
  }
  // The listing arrives in reads of at most the free space of the area; a
  // line cut by a read is completed by the next one.  The listing ends with
  // the line "DEOF".
  auto area = std::make_unique<GwListingArea>();
  std::vector<GwListingLine> lines;
  GwListingStep step = GwListingStep::more;
  int cut = 0;  // errno of a listing that stopped before its end
  while (step == GwListingStep::more) {
    size_t room;
    char* into = gw_listing_room(*area, room);
    int got = rem_read(fd, into, static_cast<int>(room));
    if (got <= 0) {
      cut = got < 0 && errno != 0 ? errno : ECONNRESET;
      break;
    }
    step = gw_listing_take(*area, static_cast<size_t>(got), lines);
  }
  GwControlDisconnect();
  if (cut != 0) {
    // The connections after the cut are unknown: a partial list would pass
    // for the whole gateway.
    msglog("343 gateway Warning: connection listing cut off after %zu connections (%d)",
           lines.size(), cut);
    errno = cut;
    return false;
  }
  if (area->dropped > 0)
    msglog("343 gateway Warning: %zu connection listing lines longer than %zu bytes dropped",
           area->dropped, kGwListingArea - 1);
  if (step == GwListingStep::too_many) {
    msglog("343 gateway Warning: connection listing longer than %zu connections refused",
           kGwListingMaxConnections);
    errno = EMSGSIZE;
    return false;
  }
  // A start later than the local clock allows means the firewall's clock
  // runs ahead of the offset measured at connect time: the offset is lowered
  // by the excess so that durations never come out negative, but by no more
  // than one plausible clock step in one listing.
  long lowest = m_TimeOffset;
  if (__builtin_sub_overflow(lowest, kGwListingMaxClockStep, &lowest)) lowest = m_TimeOffset;
  const long now = static_cast<long>(plat_now());
  for (GwListingLine& line : lines) {
    auto c = std::make_unique<FirewallConnection>();
    c->SetContext(this);
    c->m_Service = std::move(line.service);
    c->m_Field2 = std::move(line.field2);
    c->m_Field3 = std::move(line.field3);
    c->m_Id = line.id;
    c->m_StartTime = line.start;
    c->m_Duration = gw_listing_duration(line.start, now, m_TimeOffset, lowest);
    connections.push_back(c.get());
    c.release();
  }
  // A complete listing of no connections is told apart from a failure.
  if (lines.empty()) errno = 0;
  return !connections.empty();
}

// ---------------------------------------------------------------------------
// Host control

bool FirewallAdmin::SystemShutdown() {
  if (!m_Info.m_bHaltAllowed) {
    errno = EINVAL;
    return false;
  }
  if (!Shell("/sbin/halt", nullptr)) return false;
  return Disconnect();
}

bool FirewallAdmin::SystemReboot() {
  if (!m_Info.m_bRebootAllowed) {
    errno = EINVAL;
    return false;
  }
  if (!Shell("/sbin/reboot", nullptr)) return false;
  return Disconnect();
}

bool FirewallAdmin::ServiceRestart() {
  if (!m_Info.m_bServiceRestart) {
    errno = EINVAL;
    return false;
  }
  std::string command = m_Info.m_SystemType == QMAPI::system_windows_nt
                            ? std::string("restart")
                            : m_Info.m_InstallDir + "/bin/restart";
  if (!Shell(command, nullptr)) return false;
  return Disconnect();
}
