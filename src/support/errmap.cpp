/*
 * Translates error codes into C error numbers and texts using fixed tables searched in order, with
 * no state kept between calls. System codes go through kSystemErrors plus two range rules, and
 * socket codes go through kSocketErrors. errmap_set_errno splits the two kinds at 10000.
 * errno_text sends values of 10000 or more to socket_error_text and the rest to the C library, so
 * one errno can hold either kind.
 */
#include "support/errmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct CodeMap {
  unsigned long code;
  int err;
};

// System error codes and the C error numbers they stand for; first match wins.
constexpr CodeMap kSystemErrors[] = {
    {1, EINVAL},     {2, ENOENT},    {3, ENOENT},    {4, EMFILE},    {5, EACCES},
    {6, EBADF},      {7, ENOMEM},    {8, ENOMEM},    {9, ENOMEM},    {10, E2BIG},
    {11, ENOEXEC},   {12, EINVAL},   {13, EINVAL},   {15, ENOENT},   {16, EACCES},
    {17, EXDEV},     {18, ENOENT},   {33, EACCES},   {53, ENOENT},   {65, EACCES},
    {67, ENOENT},    {80, EEXIST},   {82, EACCES},   {83, EACCES},   {87, EINVAL},
    {89, EAGAIN},    {108, EACCES},  {109, EPIPE},   {112, ENOSPC},  {114, EBADF},
    {128, ECHILD},   {129, ECHILD},  {130, EBADF},   {131, EINVAL},  {132, EACCES},
    {145, ENOTEMPTY}, {158, EACCES}, {161, ENOENT},  {164, EAGAIN},  {167, EACCES},
    {183, EEXIST},   {206, ENOENT},  {215, EAGAIN},  {1816, ENOMEM},
};

// Socket error codes and the C error numbers of the same meaning.  Names
// that a C library lacks (ESHUTDOWN, EHOSTDOWN on Windows) leave their code
// as it is.
constexpr CodeMap kSocketErrors[] = {
    {10004, EINTR},           {10009, EBADF},          {10013, EACCES},
    {10014, EFAULT},          {10022, EINVAL},         {10024, EMFILE},
    {10035, EWOULDBLOCK},     {10036, EINPROGRESS},    {10037, EALREADY},
    {10038, ENOTSOCK},        {10039, EDESTADDRREQ},   {10040, EMSGSIZE},
    {10041, EPROTOTYPE},      {10042, ENOPROTOOPT},    {10043, EPROTONOSUPPORT},
    {10045, EOPNOTSUPP},      {10047, EAFNOSUPPORT},   {10048, EADDRINUSE},
    {10049, EADDRNOTAVAIL},   {10050, ENETDOWN},       {10051, ENETUNREACH},
    {10052, ENETRESET},       {10053, ECONNABORTED},   {10054, ECONNRESET},
    {10055, ENOBUFS},         {10056, EISCONN},        {10057, ENOTCONN},
#ifdef ESHUTDOWN
    {10058, ESHUTDOWN},
#endif
    {10060, ETIMEDOUT},       {10061, ECONNREFUSED},
#ifdef EHOSTDOWN
    {10064, EHOSTDOWN},
#endif
    {10065, EHOSTUNREACH},
};

struct SocketText {
  int code;
  const char* text;
};

// Covers more codes than kSocketErrors, some below 10000 among them, so a socket code stored raw
// in errno still finds its text here.
constexpr SocketText kSocketTexts[] = {
    {6, "Specified event object handle is invalid."},
    {8, "Insufficient memory available."},
    {87, "One or more parameters are invalid."},
    {995, "Overlapped operation aborted."},
    {996, "Overlapped I/O event object not in signaled state."},
    {997, "Overlapped operations will complete later."},
    {10004, "Interrupted function call."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range."},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress."},
    {10104, "Procedure call table is invalid."},
    {10105, "Service provider is invalid."},
    {10106, "Service provider failed to initialize."},
    {10107, "System call failure."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
    {11004, "Valid name, no data record of requested type."},
};
// Pins the row count, so adding or removing a text needs this number changed too.
static_assert(sizeof kSocketTexts / sizeof kSocketTexts[0] == 52);

// strerror_r comes in two shapes; both are served.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  // Form returning a status: 0 means the text was written into buffer, and any other value gives
  // null, which errno_text replaces with its own text.
  return rc == 0 ? buffer : nullptr;
}
// Form returning a pointer, which may be a static string rather than the buffer, so it is used as
// given.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }


}  // namespace

int errmap_system_error(unsigned long code) {
  for (const CodeMap& m : kSystemErrors)
    if (m.code == code) return m.err;
  // Reached only when no row matched: 25 gives EACCES, 190 gives ENOEXEC, and 0 or 14 gives
  // EINVAL.
  if (code >= 19 && code <= 36) return EACCES;
  if (code >= 188 && code <= 202) return ENOEXEC;
  return EINVAL;
}

int errmap_socket_error(int code) {
  for (const CodeMap& m : kSocketErrors)
    if (static_cast<int>(m.code) == code) return m.err;
  // An unmapped code, e.g. 10044, comes back unchanged, so errno_text can still find its text.
  return code;
}

void errmap_set_errno(unsigned long code) {
  // Socket codes are stored raw, not through errmap_socket_error: 10054 stays 10054, while 5
  // becomes EACCES.
  errno = code >= 10000 ? static_cast<int>(code) : errmap_system_error(code);
}

const char* socket_error_text(int code, char* buffer, size_t size) {
  for (const SocketText& t : kSocketTexts)
    if (t.code == code) return t.text;
  // With no buffer to write the number into, a literal without the code is returned.
  if (size == 0) return "Unknown error";
  snprintf(buffer, size, "Unknown error: %d", code);
  return buffer;
}

const char* errno_text(int err, char* buffer, size_t size) {
  // Zero and negative values never reach the C library: 0 gives "Error 0".
  if (err < 1) {
    if (size == 0) return "Error";
    snprintf(buffer, size, "Error %d", err);
    return buffer;
  }
  if (err >= 10000) return socket_error_text(err, buffer, size);
  if (size == 0) return "";
  // The C library writes here first; the text is then copied into the caller's buffer, cut to size
  // - 1 characters.
  char local[256];
#if defined(_WIN32)
  const char* text = strerror_result(strerror_s(local, sizeof local, err), local);
#else
  const char* text = strerror_result(strerror_r(err, local, sizeof local), local);
#endif
  if (!text) {
    snprintf(local, sizeof local, "Unknown error %d", err);
    text = local;
  }
  snprintf(buffer, size, "%s", text);
  return buffer;
}
