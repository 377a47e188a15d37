#include "common/sockets.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/platform/net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first
#include <windows.h>

#include "support/errmap.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace qmapi_test {
namespace {

// Closes a socket set up half-way and fails with the errno of the step that
// failed.
int CloseAndFail(int fd) {
  int saved = errno;
  plat_close_socket(fd);
  errno = saved;
  return -1;
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

#if defined(_WIN32)
using socklen_t = int;
SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// errno from the last socket error, "would block" as EAGAIN whatever the C
// library's number for EWOULDBLOCK.
int Fail() {
  int code = WSAGetLastError();
  errno = code == WSAEWOULDBLOCK ? EAGAIN : errmap_socket_error(code);
  return -1;
}
#define QMAPI_SOCK(fd) S(fd)
#else
int Fail() {
  if (errno == EWOULDBLOCK) errno = EAGAIN;
  return -1;
}
#define QMAPI_SOCK(fd) (fd)
#endif

bool Succeeded(int rc) { return rc == 0; }

}  // namespace

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

int BindLoopback(unsigned short port) {
  int fd = plat_socket_tcp();
  if (fd < 0) return -1;
  sockaddr_in sa = Loopback(port);
  if (!Succeeded(bind(QMAPI_SOCK(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa))) {
    Fail();
    return CloseAndFail(fd);
  }
  return fd;
}

int StartListening(int fd, int backlog) {
  return Succeeded(listen(QMAPI_SOCK(fd), backlog)) ? 0 : Fail();
}

int ListenLoopback(int backlog, unsigned short* port) {
  int fd = BindLoopback(0);
  if (fd < 0) return -1;
  if (backlog >= 0 && StartListening(fd, backlog) != 0) return CloseAndFail(fd);
  *port = LocalPort(fd);
  return fd;
}

unsigned short LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (!Succeeded(getsockname(QMAPI_SOCK(fd), reinterpret_cast<sockaddr*>(&sa), &len))) return 0;
  return ntohs(sa.sin_port);
}

int AcceptConnection(int listener) {
#if defined(_WIN32)
  SOCKET s = accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Fail();
  // Not inherited by child processes, as on POSIX.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
#else
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? fd : Fail();
#endif
}

int AcceptWithin(int listener, int timeout_ms) {
  int ready = plat_wait_readable(listener, timeout_ms);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return AcceptConnection(listener);
}

int ConnectLoopback(unsigned short port) {
  int fd = plat_socket_tcp();
  if (fd < 0) return -1;
  sockaddr_in sa = Loopback(port);
  if (!Succeeded(connect(QMAPI_SOCK(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa))) {
    Fail();
    return CloseAndFail(fd);
  }
  return fd;
}

int StreamPair(int fds[2]) {
#if defined(_WIN32)
  unsigned short port = 0;
  int listener = ListenLoopback(1, &port);
  if (listener < 0) return -1;
  fds[0] = ConnectLoopback(port);
  fds[1] = fds[0] >= 0 ? AcceptWithin(listener, 5000) : -1;
  int saved = errno;
  plat_close_socket(listener);
  if (fds[1] < 0) {
    if (fds[0] >= 0) plat_close_socket(fds[0]);
    errno = saved;
    return -1;
  }
  return 0;
#else
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 ? 0 : Fail();
#endif
}

ssize_t SendSome(int fd, const void* data, size_t length) {
#if defined(_WIN32)
  int n = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
  int r = send(S(fd), static_cast<const char*>(data), n, 0);
  return r == SOCKET_ERROR ? Fail() : r;
#else
  ssize_t r = send(fd, data, length, MSG_NOSIGNAL);
  return r >= 0 ? r : Fail();
#endif
}

ssize_t ReceiveSome(int fd, void* area, size_t length) {
#if defined(_WIN32)
  int n = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
  int r = recv(S(fd), static_cast<char*>(area), n, 0);
  return r == SOCKET_ERROR ? Fail() : r;
#else
  ssize_t r = recv(fd, area, length, 0);
  return r >= 0 ? r : Fail();
#endif
}

bool SendAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = SendSome(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int ShutdownSending(int fd) {
#if defined(_WIN32)
  return shutdown(S(fd), SD_SEND) == 0 ? 0 : Fail();
#else
  return shutdown(fd, SHUT_WR) == 0 ? 0 : Fail();
#endif
}

int CloseSocket(int fd) { return plat_close_socket(fd); }

int ResetOnClose(int fd) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  return Succeeded(setsockopt(QMAPI_SOCK(fd), SOL_SOCKET, SO_LINGER,
                              reinterpret_cast<const char*>(&lg), sizeof lg))
             ? 0
             : Fail();
}

int BytesWaiting(int fd) {
#if defined(_WIN32)
  u_long n = 0;
  if (ioctlsocket(S(fd), FIONREAD, &n) != 0) return Fail();
  return static_cast<int>(n);
#else
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return Fail();
  return n;
#endif
}

int WaitForSockets(SocketWait* set, size_t count, int timeout_ms) {
#if defined(_WIN32)
  using Entry = WSAPOLLFD;
  const short in = POLLRDNORM, out = POLLWRNORM;
#else
  using Entry = pollfd;
  const short in = POLLIN, out = POLLOUT;
#endif
  std::vector<Entry> entries;
  std::vector<size_t> owner;
  for (size_t i = 0; i < count; ++i) {
    set[i].revents = 0;
    if (set[i].fd < 0) continue;
    Entry e{};
    e.fd = QMAPI_SOCK(set[i].fd);
    e.events = static_cast<short>(((set[i].events & kReadable) ? in : 0) |
                                  ((set[i].events & kWritable) ? out : 0));
    entries.push_back(e);
    owner.push_back(i);
  }
  if (entries.empty()) {
    // WSAPoll refuses an empty set; poll would just sleep.
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }
#if defined(_WIN32)
  int r = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
  if (r == SOCKET_ERROR) return Fail();
#else
  int r = poll(entries.data(), entries.size(), timeout_ms);
  if (r < 0) return -1;
#endif
  for (size_t k = 0; k < entries.size(); ++k) {
    const short got = entries[k].revents;
    short& mine = set[owner[k]].revents;
    if (got & (in | POLLIN)) mine |= kReadable;
    if (got & (out | POLLOUT)) mine |= kWritable;
    if (got & POLLHUP) mine |= kHangUp;
    if (got & (POLLERR | POLLNVAL)) mine |= kFailed;
  }
  return r;
}

#if defined(_WIN32)
namespace {

// The handle values of this process in the system's list of every open
// handle (extended handle information: a count, a reserved word, then one
// entry per handle); false when the system gives no list.  Wine answers
// GetProcessHandleCount with 0 whatever is open, but keeps this list.
bool HandlesInSystemList(std::vector<HANDLE>* out) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const Query query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  constexpr ULONG kExtendedHandleInformation = 64;
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  struct Entry {
    PVOID object;
    ULONG_PTR process;
    ULONG_PTR value;
    ULONG access;
    USHORT trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  if (query == nullptr) return false;
  // Handles come and go between the calls: the area grows until the list
  // fits, up to 64 MiB.
  std::vector<ULONG_PTR> area((64u << 10) / sizeof(ULONG_PTR));
  LONG status;
  while ((status = query(kExtendedHandleInformation, area.data(),
                         static_cast<ULONG>(area.size() * sizeof(ULONG_PTR)), nullptr)) ==
             kLengthMismatch &&
         area.size() * sizeof(ULONG_PTR) < (64u << 20))
    area.resize(area.size() * 2);
  if (status != 0) return false;
  const size_t fits = (area.size() - 2) * sizeof(ULONG_PTR) / sizeof(Entry);
  if (area[0] > fits) return false;
  const auto* entries = reinterpret_cast<const Entry*>(area.data() + 2);
  const ULONG_PTR me = GetCurrentProcessId();
  out->clear();
  for (ULONG_PTR i = 0; i < area[0]; ++i)
    if (entries[i].process == me) out->push_back(reinterpret_cast<HANDLE>(entries[i].value));
  return true;
}

// Whether a handle is what POSIX calls a descriptor: a file, socket, pipe
// or device, all objects of the kind "File".  Other handles are left out:
// the C++ runtime's mutexes make the event they wait on at their first
// contention and keep it as long as they live, which would read as a leak.
bool IsDescriptor(HANDLE h) {
  using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const Query query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  constexpr ULONG kTypeInformation = 2;
  // The type information starts with its name as counted UTF-16 text
  // (length in bytes, capacity, address), the characters after it.
  struct CountedText {
    USHORT length;
    USHORT capacity;
    PWSTR text;
  };
  std::vector<ULONG_PTR> area(512);
  if (query == nullptr ||
      query(h, kTypeInformation, area.data(), static_cast<ULONG>(area.size() * sizeof(ULONG_PTR)),
            nullptr) != 0)
    return false;
  const auto* name = reinterpret_cast<const CountedText*>(area.data());
  return std::wstring(name->text, name->length / sizeof(wchar_t)) == L"File";
}

bool DescriptorHandles(std::vector<HANDLE>* out) {
  std::vector<HANDLE> all;
  if (!HandlesInSystemList(&all)) return false;
  out->clear();
  for (HANDLE h : all)
    if (IsDescriptor(h)) out->push_back(h);
  return true;
}

// What a descriptor handle refers to: a file's path, "socket", "pipe", ...
std::string DescribeHandle(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: {
      wchar_t path[1024];
      DWORD n = GetFinalPathNameByHandleW(h, path, 1024, 0);
      if (n == 0 || n >= 1024) return "file";
      std::string out = "file ";
      for (DWORD i = 0; i < n; ++i) out += path[i] < 128 ? static_cast<char>(path[i]) : '?';
      return out;
    }
    case FILE_TYPE_PIPE: {
      int type = 0;
      int length = sizeof type;
      return getsockopt(reinterpret_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE,
                        reinterpret_cast<char*>(&type), &length) == 0
                 ? "socket"
                 : "pipe";
    }
    case FILE_TYPE_CHAR:
      return "character device";
    default:
      return "other";
  }
}

}  // namespace
#endif

int CountOpenDescriptors() {
#if defined(_WIN32)
  std::vector<HANDLE> handles;
  return DescriptorHandles(&handles) ? static_cast<int>(handles.size()) : -1;
#else
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
#endif
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> out;
#if defined(_WIN32)
  std::vector<HANDLE> handles;
  if (!DescriptorHandles(&handles)) return out;
  for (HANDLE h : handles) {
    char value[32];
    snprintf(value, sizeof value, "%#llx ",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    out.insert(value + DescribeHandle(h));
  }
#else
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  // Read once the listing is closed, so that its own descriptor, whose
  // number moves with the others, is gone from the list.
  for (const auto& entry : entries) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry, link_ec);
    if (!link_ec) out.insert(entry.filename().string() + " " + target.string());
  }
#endif
  return out;
}

}  // namespace qmapi_test
