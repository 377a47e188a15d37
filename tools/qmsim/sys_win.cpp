// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "sim_addr.h"
#include "sim_sys.h"
#include "support/errmap.h"
#include "support/platform/net.h"

namespace qmsim {
namespace {

// Reverses the int cast that sim_listen and sim_accept apply to a SOCKET, going through unsigned
// so the value is zero-extended.
SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int fail_socket() {
  // Winsock reports errors through WSAGetLastError rather than errno; errmap turns them into errno
  // values.
  errno = errmap_socket_error(WSAGetLastError());
  return -1;
}

// The default argument is evaluated at the call, so GetLastError is read before the body runs.
// Callers that make other calls first pass the code they saved.
int fail_system(DWORD code = GetLastError()) {
  errno = errmap_system_error(code);
  return -1;
}

// UTF-8 to UTF-16; false (errno EINVAL) for text that is no UTF-8.
bool wide(const std::string& utf8, std::wstring* out) {
  out->clear();
  // MultiByteToWideChar fails on empty input, so empty text is answered here.
  if (utf8.empty()) return true;
  // The first pass only sizes the result; MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out->data(), n);
  return true;
}

std::string narrow(const wchar_t* text) {
  // With length -1 the count includes the terminator: "ab" gives n = 3, and the resize below drops
  // the extra character. A failed conversion also yields empty text.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A handle that commands started later do not receive.
void keep_from_children(int fd) {
  // sim_run_shell starts the interpreter with handle inheritance on, so every emulator socket must
  // have this flag cleared.
  SetHandleInformation(reinterpret_cast<HANDLE>(to_socket(fd)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

int sim_listen(const std::string& address, uint16_t port) {
  sockaddr_storage sa{};
  plat_socklen_t length = 0;
  if (!sim_numeric_address(address, port, &sa, &length)) {
    errno = EINVAL;
    return -1;
  }
  // There is no close-on-exec flag here; inheritance is cleared right after creation instead.
  SOCKET s = socket(sa.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail_socket();
  int fd = static_cast<int>(s);
  keep_from_children(fd);
  // SO_REUSEADDR would let another program bind the same port here; the
  // exclusive use refuses it, as a POSIX system does.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(s, 64) != 0) {
    // The Winsock error is moved into errno before closesocket can change it.
    fail_socket();
    int saved = errno;
    closesocket(s);
    errno = saved;
    return -1;
  }
  return fd;
}

int sim_local_port(int fd) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getsockname(to_socket(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail_socket();
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

int sim_accept(int listener) {
  // An accepted socket has its inheritance cleared like a listener.
  SOCKET s = accept(to_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail_socket();
  int fd = static_cast<int>(s);
  keep_from_children(fd);
  return fd;
}

void sim_wake_socket(int fd) {
  shutdown(to_socket(fd), SD_BOTH);
  // A null OVERLAPPED cancels I/O started on this handle by any thread, including a receive that
  // shutdown alone leaves waiting.
  CancelIoEx(reinterpret_cast<HANDLE>(to_socket(fd)), nullptr);
}

int sim_wait_listeners(const int fds[2], int timeout_ms, bool ready[2]) {
  fd_set set;
  FD_ZERO(&set);
  // Winsock ignores select's first argument; the set holds both sockets.
  for (int i = 0; i < 2; ++i) FD_SET(to_socket(fds[i]), &set);
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  // For example, 2500 ms gives 2 s and 500000 µs. A negative timeout passes no timeval, which
  // waits without limit.
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  int r = select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  for (int i = 0; i < 2; ++i) ready[i] = r > 0 && FD_ISSET(to_socket(fds[i]), &set);
  return r < 0 ? fail_socket() : r;
}

std::filesystem::path sim_path(const std::string& utf8) {
  // A u8string makes the path read the bytes as UTF-8 instead of the ANSI code page.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string sim_path_text(const std::filesystem::path& path) {
  // The generic form puts "/" between parts.
  std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool sim_names_device(const std::string& path) {
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  size_t start = 0;
  // `<=` lets the empty part after a trailing separator be checked too; start = size + 1 then ends
  // the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    // The name before any extension, without the blanks and dots that the
    // system drops from its end.
    std::string part = path.substr(start, end - start);
    // For example, "dir/Con.txt" yields the part "Con.txt", then "Con", then "con", which matches.
    // Text after a ":" is cut as well.
    part = part.substr(0, part.find('.'));
    part = part.substr(0, part.find(':'));
    while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* d : kDevices)
      if (part == d) return true;
    // COM or LPT with one digit: "com1" and "lpt9" match, while "com10" has five letters and does
    // not.
    if (part.size() == 4 && (part.compare(0, 3, "com") == 0 || part.compare(0, 3, "lpt") == 0) &&
        part[3] >= '0' && part[3] <= '9')
      return true;
    start = end + 1;
  }
  return false;
}

// The permission bits of a new file are not used on this system.
int sim_open(const std::string& path, int flags, unsigned /*mode*/) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  DWORD access = GENERIC_READ;
  // O_RDONLY is 0, so a read-only open keeps GENERIC_READ; O_RDWR overrides both.
  if ((flags & (O_WRONLY | O_RDWR)) == O_WRONLY) access = GENERIC_WRITE;
  if (flags & O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  // For example, O_CREAT|O_TRUNC gives CREATE_ALWAYS. O_EXCL counts only with O_CREAT, where
  // CREATE_NEW fails on an existing file.
  if ((flags & O_CREAT) && (flags & O_EXCL))
    disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC))
    disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT)
    disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC)
    disposition = TRUNCATE_EXISTING;
  DWORD attributes = GetFileAttributesW(name.c_str());
  // A directory gives EISDIR before CreateFileW can report some other error for it.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  // Shared for deleting too, so that a file a client holds open can still
  // be renamed or removed, as on a POSIX system.
  HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_system();
  // _O_BINARY stops newline translation, _O_NOINHERIT keeps the descriptor from commands, and the
  // CRT append flag sends each write to the end.
  int crt = _O_BINARY | _O_NOINHERIT | ((flags & O_APPEND) ? _O_APPEND : 0) |
            (access == GENERIC_READ ? _O_RDONLY : 0);
  // On success the descriptor owns the handle, and closing the descriptor closes it.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    // No descriptor took the handle, so it is closed here.
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int sim_stat(const std::string& path, sim_file_info* info) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  struct _stat64 st;
  // _wstat64 sets errno itself on failure.
  if (_wstat64(name.c_str(), &st) != 0) return -1;
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = st.st_mtime;
  info->mode = st.st_mode;
  return 0;
}

bool sim_exists(const std::string& path) {
  std::wstring name;
  // Text that is no UTF-8 counts as missing.
  return wide(path, &name) && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sim_is_dir(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return false;
  DWORD a = GetFileAttributesW(name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int sim_rename(const std::string& from, const std::string& to) {
  std::wstring a, b;
  if (!wide(from, &a) || !wide(to, &b)) return -1;
  // MOVEFILE_REPLACE_EXISTING gives the overwrite that a POSIX rename does.
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : fail_system();
}

int sim_remove_file(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  return DeleteFileW(name.c_str()) ? 0 : fail_system();
}

int sim_make_dir(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  return CreateDirectoryW(name.c_str(), nullptr) ? 0 : fail_system();
}

int sim_remove_dir(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  return RemoveDirectoryW(name.c_str()) ? 0 : fail_system();
}

int sim_remove_tree(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  DWORD a = GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_system();
  // A link to a directory (a reparse point) goes without what it points to.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return sim_remove_file(path);
  // Only a real directory is emptied first; RemoveDirectoryW then removes either the directory or
  // the link.
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::string> names;
    if (sim_list_dir(path, &names) != 0) return -1;
    for (const std::string& n : names)
      if (sim_remove_tree(path + "/" + n) != 0) return -1;
  }
  return sim_remove_dir(path);
}

int sim_list_dir(const std::string& path, std::vector<std::string>* names) {
  std::wstring pattern;
  // FindFirstFileW already fills `found` with the first entry, hence the do-while below.
  if (!wide(path + "/*", &pattern)) return -1;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // An empty directory has no entry at all on some file systems.
    if (code == ERROR_FILE_NOT_FOUND) return 0;
    return fail_system(code);
  }
  do {
    std::string n = narrow(found.cFileName);
    if (n != "." && n != "..") names->push_back(n);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return 0;
}

// For example, "a*c" against "abbc": 'a' matches, the star is recorded with resume 1, and 'c'
// fails against both 'b's, moving resume each time. Then 'c' matches the last letter and the
// pattern is used up.
bool sim_name_matches(const std::string& pattern, const std::string& name) {
  // Backtracking over the last "*" seen: linear in practice.
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int sim_touch(const std::string& path) {
  std::wstring name;
  if (!wide(path, &name)) return -1;
  // FILE_WRITE_ATTRIBUTES is enough for SetFileTime; OPEN_ALWAYS creates a missing file without
  // truncating an existing one.
  HANDLE h = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_system();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The null creation time is left unchanged; the access and write times become now.
  BOOL ok = SetFileTime(h, nullptr, &now, &now);
  // The error is saved before CloseHandle can overwrite it.
  DWORD code = GetLastError();
  CloseHandle(h);
  return ok ? 0 : fail_system(code);
}

// Windows needs no mark for a file to be run, so this only returns 0.
int sim_make_runnable(const std::string&) { return 0; }

bool sim_local_time(time_t t, struct tm* out, long* east_seconds) {
  if (localtime_s(out, &t) != 0) return false;
  struct tm copy = *out;
  // _mkgmtime reads the local broken-down time as if it were UTC, so the difference is the offset.
  // At UTC+2, t = 0 becomes 02:00, _mkgmtime gives 7200, and east is 7200.
  time_t as_utc = _mkgmtime(&copy);
  if (as_utc == static_cast<time_t>(-1)) return false;
  *east_seconds = static_cast<long>(as_utc - t);
  return true;
}

std::vector<std::string> sim_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  // argv is used only when the UTF-16 command line cannot be split.
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide_args[i]));
  // The array from CommandLineToArgvW must be freed with LocalFree.
  LocalFree(wide_args);
  return args;
}

namespace {

// Set by OnConsoleEvent and waited on by sim_wait_stop.
HANDLE stop_event = nullptr;

// Runs on a thread the system starts for the event. TRUE marks the event handled; FALSE passes it
// to the next handler.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stop_event);
      // The system ends the process when this returns from a close: the
      // main thread gets a moment to stop the server first.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// _O_BINARY stops the CRT from turning "\n" into CR LF.
void sim_plain_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

void sim_hold_stop() {
  // Manual reset and initially unset, so once signalled every later wait returns.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void sim_wait_stop() {
  // With no event there is nothing to wait for, and the call returns at once.
  if (stop_event != nullptr) WaitForSingleObject(stop_event, INFINITE);
}

unsigned long sim_process_id() { return GetCurrentProcessId(); }

int sim_run_argv(const std::vector<std::string>&, const std::string&, int,
                 const std::function<bool()>&, int* err, bool* timed_out) {
  *timed_out = false;
  *err = ENOSYS;
  // There is no argv runner here: always -1 with ENOSYS.
  return -1;
}

namespace {

// Handles closed when the scope ends.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFileW fails with INVALID_HANDLE_VALUE and CreateJobObjectW with null; both become null,
  // so one test covers both.
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  // Not copyable, so each handle is closed exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// The system's own interpreter, by its full path: a cmd.exe in the
// emulator's root (a client may have put one there) is never the one run.
std::wstring Interpreter() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the size it needs when MAX_PATH is too small;
  // either case uses the fixed path.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

}  // namespace

int sim_run_shell(const std::string& command, const std::string& cwd, int timeout_ms,
                  const std::function<bool()>& stop, int* err, bool* timed_out,
                  const std::string& output) {
  *timed_out = false;
  std::wstring text, dir, out_name;
  // An empty output means the NUL device. wide() leaves EINVAL in errno for text that is no UTF-8.
  if (!wide(command, &text) || !wide(cwd, &dir) || !wide(output.empty() ? "NUL" : output, &out_name)) {
    *err = errno;
    return -1;
  }
  // /s: the interpreter takes the line between the outer quotes as it is.
  const std::wstring program = Interpreter();
  // For `echo hi` the line is "...\cmd.exe" /d /s /c "echo hi"; /d skips the interpreter's AutoRun
  // commands.
  std::wstring line = L"\"" + program + L"\" /d /s /c \"" + text + L"\"";

  // Inheritable, so the child can use these as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  // NUL is opened as it exists; a named output file is created or truncated.
  Handle out(CreateFileW(out_name.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         output.empty() ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (in.h == nullptr || out.h == nullptr) {
    fail_system();
    *err = errno;
    return -1;
  }
  // A job holds the interpreter and everything it starts: a time-out ends
  // them all, and so does the end of the command (nothing is left behind).
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // When the job's Handle closes at return, any process still in the job is ended.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.h == nullptr ||
      !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    fail_system();
    *err = errno;
    return -1;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = out.h;
  PROCESS_INFORMATION pi{};
  // Only the three standard handles are inheritable among the emulator's
  // own (sockets and files are opened not inherited).
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      dir.c_str(), &si, &pi)) {
    fail_system();
    *err = errno;
    return -1;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.h, process.h)) {
    // The process never ran, so it is ended as it stands.
    TerminateProcess(process.h, 1);
    fail_system();
    *err = errno;
    return -1;
  }
  ResumeThread(thread.h);

  // A negative timeout counts as 0: the first wait gets slice 0, so a command not already done is
  // ended.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    ULONGLONG now = GetTickCount64();
    // Waits at most 20 ms at a time so stop() is polled often: a 50 ms timeout waits in slices of
    // 20, 20, 10 and then 0.
    DWORD slice = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20));
    if (WaitForSingleObject(process.h, slice) == WAIT_OBJECT_0) break;
    if (stop() || GetTickCount64() >= deadline) {
      // Ends every process in the job, then waits up to 5 s for the interpreter to go before its
      // handles close.
      TerminateJobObject(job.h, 1);
      WaitForSingleObject(process.h, 5000);
      *err = ETIMEDOUT;
      *timed_out = true;
      return -1;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) {
    fail_system();
    *err = errno;
    return -1;
  }
  // The code is returned as the interpreter reports it, with no 128-plus-signal form.
  return static_cast<int>(code);
}

// A Unix firewall's command lines are never run here.
bool sim_has_posix_shell() { return false; }

int sim_prepare_view(const std::string&, std::vector<std::string>*, std::vector<std::string>*) {
  // No private views on this system.
  errno = ENOSYS;
  return -1;
}

}  // namespace qmsim
