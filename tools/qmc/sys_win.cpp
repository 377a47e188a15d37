/*
 * Windows side of qmc's system layer. Paths and texts cross it as UTF-8 in std::string: wide_of
 * turns them into UTF-16 before each wide CRT or Win32 call, and utf8_of turns the results back.
 * Terminal helpers find the console behind a CRT descriptor with console_of, while the secret
 * prompt opens the console device itself, so redirected standard streams do not matter to it. One
 * console control handler both signals an auto-reset event for sys_wait_interrupt and calls the
 * handler given to sys_on_interrupt. Capturing stdout swaps descriptor 1 for a temporary file
 * between a begin call and an end call, which share two file-scope descriptors.
 */
#include "sys.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Passing -1 as the length makes the count include the terminating zero, which is why the result
// is shrunk by one after converting. An empty input returns early, and a failed size query gives
// an empty string.
std::wstring wide_of(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// With the default length of -1 the input must be zero-terminated, and the counted terminator is
// dropped afterwards. With an explicit length no terminator is counted, so nothing is trimmed, and
// a length of 0 gives an empty string.
std::string utf8_of(const wchar_t* wide, int length = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
  if (length < 0) out.resize(static_cast<size_t>(n - 1));
  return out;
}

// An unset variable and one set to an empty value both give an empty string, which sys_home and
// sys_default_profile treat as absent.
std::string env_utf8(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value && *value ? utf8_of(value) : std::string();
}

// Returns the OS handle only when GetConsoleMode accepts it, so descriptors redirected to files or
// pipes count as no console.
HANDLE console_of(int fd) {
  intptr_t h = _get_osfhandle(fd);
  DWORD mode;
  if (h == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode)) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// Re-splits the wide command line so that arguments outside the active code page survive as UTF-8.
// Element 0, the program, is skipped, and if splitting fails the narrow argv from index 1 is used
// instead.
std::vector<std::string> sys_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> words;
  for (int i = 1; i < n; ++i) words.push_back(utf8_of(wide[i]));
  LocalFree(wide);
  return words;
}

// Only mode, size and modification time are copied; every other field of *st is zeroed first.
int sys_stat(const std::string& path, struct stat* st) {
  struct _stat64 s;
  if (_wstat64(wide_of(path).c_str(), &s) != 0) return -1;
  *st = {};
  st->st_mode = s.st_mode;
  st->st_size = s.st_size;
  st->st_mtime = s.st_mtime;
  return 0;
}

int sys_access(const std::string& path, int mode) { return _waccess(wide_of(path).c_str(), mode); }

FILE* sys_fopen(const std::string& path, const char* mode) {
  return _wfopen(wide_of(path).c_str(), wide_of(mode).c_str());
}

// Names are appended to whatever `names` already holds, leaving out "." and "..". Win32 failures
// map to ENOENT for a missing file or path, ENOTDIR when the path is not a directory, and EACCES
// for anything else.
int sys_list_dir(const std::string& path, std::vector<std::string>& names) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(wide_of(path + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
            : code == ERROR_DIRECTORY                                      ? ENOTDIR
                                                                           : EACCES;
    return -1;
  }
  do {
    std::string n = utf8_of(found.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return 0;
}

std::filesystem::path sys_path(const std::string& path) { return std::filesystem::path(wide_of(path)); }

void sys_wipe(void* p, size_t n) {
  if (n) SecureZeroMemory(p, n);
}

// HOME wins when it is set and non-empty, then USERPROFILE; the result is empty when neither is
// set.
std::string sys_home() {
  std::string home = env_utf8(L"HOME");
  if (home.empty()) home = env_utf8(L"USERPROFILE");
  return home;
}

// Falls back from APPDATA to the home directory and then to the current directory ".", and appends
// \qmc\hosts to whichever is chosen.
std::string sys_default_profile() {
  std::string appdata = env_utf8(L"APPDATA");
  if (appdata.empty()) appdata = sys_home();
  return (appdata.empty() ? std::string(".") : appdata) + "\\qmc\\hosts";
}

// The access list of a file decides who reads it; the warning is a POSIX
// matter.
bool sys_open_to_others(const std::string&, unsigned*) { return false; }

// The console's own input, with echo off, read as UTF-16 and kept as UTF-8.
bool sys_read_secret(const std::string& question, std::string& secret, bool& no_terminal) {
  // Opening CONIN$ and CONOUT$ reaches the console even when stdin or stdout is redirected. When
  // there is no console input, no_terminal is set and the function returns false.
  no_terminal = false;
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    no_terminal = true;
    return false;
  }
  // Echo is cleared while line input and processed input are forced on, so typing stays invisible
  // but Enter still ends a line and the system still handles Ctrl+C.
  SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                         ENABLE_PROCESSED_INPUT);
  DWORD written;
  if (out != INVALID_HANDLE_VALUE) {
    std::wstring q = wide_of(question);
    WriteConsoleW(out, q.data(), static_cast<DWORD>(q.size()), &written, nullptr);
  }
  // Characters past 1024 are still read but then dropped, so a longer entry is cut short rather
  // than written beyond the buffer.
  wchar_t typed[1024];
  size_t length = 0;
  bool got_line = false;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) break;
    // Carriage returns are skipped and the line feed ends input, so a CR LF pair counts as one
    // line end.
    if (c == L'\r') continue;
    if (c == L'\n') {
      got_line = true;
      break;
    }
    if (length < sizeof typed / sizeof typed[0]) typed[length++] = c;
  }
  // Both the UTF-16 buffer and the intermediate UTF-8 copy are zeroed, so only `secret` keeps the
  // text.
  std::string text = utf8_of(typed, static_cast<int>(length));
  secret.assign(text);
  SecureZeroMemory(text.data(), text.size());
  SecureZeroMemory(typed, sizeof typed);
  // The saved mode is restored and a line break is written, because with echo off the cursor would
  // otherwise stay on the prompt line.
  SetConsoleMode(in, saved);
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  // An empty line still returns true with an empty secret. Only a read that ends before any line
  // feed, with nothing typed, returns false.
  return got_line || !secret.empty();
}

bool sys_has_terminal() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  bool yes = GetConsoleMode(in, &mode) != 0;
  CloseHandle(in);
  return yes;
}

bool sys_is_terminal(int fd) { return console_of(fd) != INVALID_HANDLE_VALUE; }

// Consoles of Windows 10 and later follow escape sequences once asked to.
bool sys_terminal_escapes(int fd) {
  // Turns on virtual terminal processing when it is off. Returns true when it was already on or
  // the console accepted the change, and false for non-consoles.
  HANDLE h = console_of(fd);
  DWORD mode;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Measures the visible window of the console behind stderr, not its buffer. For example, Left 0
// and Right 119 give 120. Windows narrower than 20 columns, and non-consoles, give 80.
int sys_terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = console_of(2);
  if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width >= 20) return width;
  }
  return 80;
}

bool sys_local_time(time_t t, struct tm* out) { return localtime_s(out, &t) == 0; }

// _mkgmtime reads the local broken-down time as if it were UTC, so its difference from t is the
// offset in seconds. Local 10:00 for a UTC instant of 08:00 gives 7200.
long sys_utc_offset(time_t t, const struct tm& local) {
  struct tm copy = local;
  return static_cast<long>(_mkgmtime(&copy) - t);
}

// The fields qmc's date texts use, each a run of digits.
const char* sys_parse_time(const char* text, const char* format, struct tm* out) {
  // Fields not named in the format keep their old values in *out, and literal characters must
  // match exactly. %Y takes up to four digits and every other field up to two, so "7:05" read with
  // "%H:%M" gives hour 7 and minute 5. Returns the position after the last consumed character, or
  // nullptr on a mismatch, a field without digits, an out-of-range value or an unknown field
  // letter.
  const char* p = text;
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      if (*p != *f) return nullptr;
      ++p;
      continue;
    }
    char field = *++f;
    int digits = field == 'Y' ? 4 : 2;
    int value = 0, n = 0;
    while (n < digits && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0'), ++n;
    if (n == 0) return nullptr;
    switch (field) {
      case 'Y': out->tm_year = value - 1900; break;
      case 'm': if (value < 1 || value > 12) return nullptr; out->tm_mon = value - 1; break;
      case 'd': if (value < 1 || value > 31) return nullptr; out->tm_mday = value; break;
      case 'H': if (value > 23) return nullptr; out->tm_hour = value; break;
      case 'M': if (value > 59) return nullptr; out->tm_min = value; break;
      case 'S': if (value > 60) return nullptr; out->tm_sec = value; break;
      default: return nullptr;
    }
  }
  return p;
}

std::string sys_host_name() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return utf8_of(name);
}

const char* sys_errno_name(int err) {
  static const struct {
    int err;
    const char* name;
  } names[] = {
#define QMC_ERRNO(e) {e, #e}
      QMC_ERRNO(EPERM),        QMC_ERRNO(ENOENT),       QMC_ERRNO(ESRCH),        QMC_ERRNO(EINTR),
      QMC_ERRNO(EIO),          QMC_ERRNO(ENXIO),        QMC_ERRNO(E2BIG),        QMC_ERRNO(ENOEXEC),
      QMC_ERRNO(EBADF),        QMC_ERRNO(ECHILD),       QMC_ERRNO(EAGAIN),       QMC_ERRNO(ENOMEM),
      QMC_ERRNO(EACCES),       QMC_ERRNO(EFAULT),       QMC_ERRNO(EBUSY),        QMC_ERRNO(EEXIST),
      QMC_ERRNO(EXDEV),        QMC_ERRNO(ENODEV),       QMC_ERRNO(ENOTDIR),      QMC_ERRNO(EISDIR),
      QMC_ERRNO(EINVAL),       QMC_ERRNO(ENFILE),       QMC_ERRNO(EMFILE),       QMC_ERRNO(ENOTTY),
      QMC_ERRNO(EFBIG),        QMC_ERRNO(ENOSPC),       QMC_ERRNO(ESPIPE),       QMC_ERRNO(EROFS),
      QMC_ERRNO(EMLINK),       QMC_ERRNO(EPIPE),        QMC_ERRNO(EDOM),         QMC_ERRNO(ERANGE),
      QMC_ERRNO(EDEADLK),      QMC_ERRNO(ENAMETOOLONG), QMC_ERRNO(ENOLCK),       QMC_ERRNO(ENOSYS),
      QMC_ERRNO(ENOTEMPTY),    QMC_ERRNO(EILSEQ),       QMC_ERRNO(EADDRINUSE),   QMC_ERRNO(EADDRNOTAVAIL),
      QMC_ERRNO(EAFNOSUPPORT), QMC_ERRNO(EALREADY),     QMC_ERRNO(EBADMSG),      QMC_ERRNO(ECANCELED),
      QMC_ERRNO(ECONNABORTED), QMC_ERRNO(ECONNREFUSED), QMC_ERRNO(ECONNRESET),   QMC_ERRNO(EHOSTUNREACH),
      QMC_ERRNO(EINPROGRESS),  QMC_ERRNO(EISCONN),      QMC_ERRNO(EMSGSIZE),     QMC_ERRNO(ENETDOWN),
      QMC_ERRNO(ENETRESET),    QMC_ERRNO(ENETUNREACH),  QMC_ERRNO(ENOBUFS),      QMC_ERRNO(ENODATA),
      QMC_ERRNO(ENOTCONN),     QMC_ERRNO(ENOTSOCK),     QMC_ERRNO(ENOTSUP),      QMC_ERRNO(EOPNOTSUPP),
      QMC_ERRNO(EPROTO),       QMC_ERRNO(ETIMEDOUT),    QMC_ERRNO(EWOULDBLOCK),  QMC_ERRNO(ESHUTDOWN),
      QMC_ERRNO(EHOSTDOWN),    QMC_ERRNO(ESTALE),       QMC_ERRNO(EOVERFLOW),    QMC_ERRNO(ELOOP),
#undef QMC_ERRNO
  };
  // Linear search: when two names share a value, the first listed wins, and an unknown code gives
  // nullptr rather than a fallback text.
  for (const auto& n : names)
    if (n.err == err) return n.name;
  return nullptr;
}

const char* sys_error_text(int err) {
  static const struct {
    int err;
    const char* text;
  } texts[] = {
      {EADDRINUSE, "Address already in use"},
      {EADDRNOTAVAIL, "Cannot assign requested address"},
      {EAFNOSUPPORT, "Address family not supported by protocol"},
      {EALREADY, "Operation already in progress"},
      {EBADMSG, "Bad message"},
      {ECANCELED, "Operation canceled"},
      {ECONNABORTED, "Software caused connection abort"},
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {EHOSTUNREACH, "No route to host"},
      {EINPROGRESS, "Operation now in progress"},
      {EISCONN, "Transport endpoint is already connected"},
      {ELOOP, "Too many levels of symbolic links"},
      {EMSGSIZE, "Message too long"},
      {ENETDOWN, "Network is down"},
      {ENETRESET, "Network dropped connection on reset"},
      {ENETUNREACH, "Network is unreachable"},
      {ENOBUFS, "No buffer space available"},
      {ENODATA, "No data available"},
      {ENOTCONN, "Transport endpoint is not connected"},
      {ENOTSOCK, "Socket operation on non-socket"},
      {ENOTSUP, "Operation not supported"},
      {EOVERFLOW, "Value too large for defined data type"},
      {EPROTO, "Protocol error"},
      {ETIMEDOUT, "Connection timed out"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
      {EHOSTDOWN, "Host is down"},
      {ESTALE, "Stale file handle"},
  };
  for (const auto& t : texts)
    if (t.err == err) return t.text;
  // Codes not in the table fall back to the C runtime's strerror.
  return strerror(err);
}

const char* sys_null_device() { return "NUL"; }

// A detached thread sleeps and then ends the whole process with status 142 through _exit, which
// skips atexit handlers and stdio flushing. Nothing cancels it once started.
void sys_end_after(unsigned seconds) {
  std::thread([seconds] {
    Sleep(seconds * 1000u);
    _exit(128 + 14);
  }).detach();
}

int sys_make_dir(const std::string& path) {
  std::wstring wide = wide_of(path);
  return _wmkdir(wide.c_str());
}

// Windows raises no signal for a broken pipe, so there is nothing to ignore.
void sys_ignore_broken_pipe() {}

// Binary mode on stdin and stdout stops the CRT from translating line ends in the data passing
// through them.
void sys_binary_stdio() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

namespace {

// Atomic because Windows runs console control handlers on a thread of its own.
std::atomic<void (*)(int)> g_handler{nullptr};
// Auto-reset event created by sys_hold_interrupts; it stays null until then.
HANDLE g_interrupt_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  // Ctrl+C and Ctrl+Break reach the handler as 2 and every other console event as 1. The event is
  // set first, so a waiter wakes even when no handler is installed.
  int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 1;
  if (g_interrupt_event) SetEvent(g_interrupt_event);
  if (auto handler = g_handler.load()) handler(sig);
  // Closing the console ends the process when this returns; the others
  // were handled.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

void sys_on_interrupt(void (*handler)(int)) {
  g_handler.store(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void sys_hold_interrupts() {
  // The event is auto-reset, so each interrupt releases a single sys_wait_interrupt call and later
  // waits block again.
  if (!g_interrupt_event) g_interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// If sys_hold_interrupts has not run, this only sleeps for the timeout and reports no interrupt.
bool sys_wait_interrupt(int timeout_ms) {
  if (!g_interrupt_event) {
    Sleep(static_cast<DWORD>(timeout_ms));
    return false;
  }
  return WaitForSingleObject(g_interrupt_event, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

namespace {
// Descriptors shared by the capture pair; -1 means no capture is running.
int g_saved_stdout = -1;
int g_capture = -1;
}  // namespace

int sys_capture_stdout_begin() {
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  // GetTempFileNameW with a zero number creates the file itself. Either failure is reported as
  // EACCES.
  if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"qmc", 0, name)) {
    errno = EACCES;
    return -1;
  }
  // _O_TEMPORARY has the file deleted once its last descriptor is closed, so the close in the end
  // call removes it.
  g_capture = _wopen(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC);
  if (g_capture < 0) return -1;
  // Flushing before the swap keeps earlier buffered output out of the capture.
  fflush(stdout);
  g_saved_stdout = _dup(1);
  if (g_saved_stdout < 0 || _dup2(g_capture, 1) != 0) {
    _close(g_capture);
    g_capture = -1;
    return -1;
  }
  return 0;
}

// Restores the saved descriptor 1, rewinds the capture file and reads all of it into `text`.
// Without a running capture it returns -1 and leaves `text` empty.
int sys_capture_stdout_end(std::string& text) {
  text.clear();
  if (g_capture < 0) return -1;
  // Flushing before restoring sends stdio's buffered output into the capture file rather than to
  // the real stdout.
  fflush(stdout);
  _dup2(g_saved_stdout, 1);
  _close(g_saved_stdout);
  g_saved_stdout = -1;
  _lseeki64(g_capture, 0, SEEK_SET);
  char block[8192];
  int n;
  while ((n = _read(g_capture, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  _close(g_capture);
  g_capture = -1;
  return 0;
}
