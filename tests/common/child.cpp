/*
 * Runs a second copy of the running test executable with its standard input and output connected
 * through pipes, reads its output one line at a time, and ends it within a bounded time. Start
 * must succeed before Line, CloseInput, Wait or Kill act on a child. Wait and Kill clear the
 * running flag, so the destructor only waits for a child that has not been reaped yet. Windows
 * builds a quoted command line and polls the output pipe; POSIX spawns /proc/self/exe and reads
 * with poll.
 */
#include "common/child.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Start copies these pointers into the child's environment and appends the extra assignment after
// them.
extern char** environ;
#endif

namespace qmapi_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so the result can go straight to poll, where 0 means check once without
// blocking: a deadline 250 ms ahead gives 250, one 3 ms past gives 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}


}  // namespace

ChildProcess::~ChildProcess() {
  // Wait closes the child's input first and kills it after 5000 ms; its result is not needed here.
  if (running_ && Wait(5000) == -1) {
    // Wait killed it.
  }
#if defined(_WIN32)
  // Handles that are still null, because Start failed or was never called, are skipped.
  for (void* h : {process_, to_, from_})
    if (h != nullptr) CloseHandle(h);
#else
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
#endif
}

#if defined(_WIN32)

bool ChildProcess::Start(const std::vector<std::string>& args, const std::string& name,
                         const std::string& value) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  // The program's own path is the first word, and it is quoted like the rest so that a path with
  // blanks stays one word.
  std::wstring line = QuotedArgument(self);
  for (const std::string& a : args) line += L" " + QuotedArgument(WideText(a));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return false;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    return false;
  }
  // This process's ends stay here.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  // If the child inherited the write end of its own input, closing this process's copy would not
  // give it end-of-input.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // The child inherits the environment, with the variable set for it.
  if (!name.empty()) SetEnvironmentVariableW(WideText(name).c_str(), WideText(value).c_str());
  BOOL ok = CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (!name.empty()) SetEnvironmentVariableW(WideText(name).c_str(), nullptr);
  // The child's ends are closed whether or not creation worked; until out_write is closed here,
  // reads would not report end of data after the child exits.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (!ok) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return false;
  }
  // Only the process handle is needed, for waiting and terminating.
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  to_ = in_write;
  from_ = out_read;
  pid_ = static_cast<long>(pi.dwProcessId);
  running_ = true;
  return true;
}

std::string ChildProcess::Line(int timeout_ms) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // An anonymous pipe cannot be waited on: look for bytes every 10 ms.
  for (;;) {
    DWORD available = 0;
    // A failed peek, as when the child has closed its output, returns what came so far.
    if (!PeekNamedPipe(from_, nullptr, 0, nullptr, &available, nullptr)) return line;
    if (available == 0) {
      if (MsLeft(deadline) == 0) return line;
      // The deadline is checked every 10 ms, so a timeout can run up to about 10 ms late.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    char c;
    DWORD got = 0;
    // One byte per read, so nothing past the newline is consumed and the next call starts at the
    // next line.
    if (!ReadFile(from_, &c, 1, &got, nullptr) || got != 1) return line;
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

void ChildProcess::CloseInput() {
  if (to_ != nullptr) CloseHandle(to_);
  // Reset so a second call or the destructor does not close the handle again.
  to_ = nullptr;
}

int ChildProcess::Wait(int timeout_ms) {
  // -1 for a child that was never started or was already waited for or killed.
  if (!running_) return -1;
  CloseInput();
  running_ = false;
  // A timeout or a failed wait leads to termination with code 1 and a result of -1.
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

void ChildProcess::Kill() {
  if (!running_) return;
  running_ = false;
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, 5000);
}

#else

bool ChildProcess::Start(const std::vector<std::string>& args, const std::string& name,
                         const std::string& value) {
  int in[2], out[2];
  // The descriptors that dup2 places at 0 and 1 lose close-on-exec, so the child keeps only its
  // standard input and output.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // env holds a pointer into this string, so it must live until posix_spawn returns.
  std::string assignment = name + "=" + value;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  if (!name.empty()) env.push_back(assignment.data());
  env.push_back(nullptr);
  // On Linux this names the running executable; the same text also serves as argv[0].
  std::string self = "/proc/self/exe";
  std::vector<std::string> words{self};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  to_ = in[1];
  from_ = out[0];
  pid_ = pid;
  running_ = true;
  return true;
}

std::string ChildProcess::Line(int timeout_ms) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char c;
  for (;;) {
    pollfd p{from_, POLLIN, 0};
    // A timeout or poll error, or a read that returns end of output or fails, ends the line with
    // what came so far; unlike on Windows, a carriage return is kept.
    if (poll(&p, 1, MsLeft(deadline)) <= 0 || read(from_, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

void ChildProcess::CloseInput() {
  if (to_ >= 0) close(to_);
  to_ = -1;
}

int ChildProcess::Wait(int timeout_ms) {
  if (!running_) return -1;
  CloseInput();
  running_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    if (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (MsLeft(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the deadline, SIGKILL and a blocking waitpid reap the child.
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  return -1;
}

void ChildProcess::Kill() {
  if (!running_) return;
  running_ = false;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
}

#endif

long EndedProcessId() {
  ChildProcess child;
  // A filter that selects nothing: the program ends at once.
  if (!child.Start({"--gtest_filter=-*"})) return -1;
  const long pid = child.pid();
  // Waiting reaps the child, so the id returned names a process that has ended.
  child.Wait(30000);
  return pid;
}

int MakePipe(int fds[2]) {
#if defined(_WIN32)
  (void)fds;
  errno = ENOTSUP;
  return -1;
#else
  return pipe2(fds, O_CLOEXEC);
#endif
}

#if defined(_WIN32)
std::wstring WideText(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  // The first call measures the length in UTF-16 units and the second fills the buffer; an
  // explicit size keeps the terminator out, so "é" gives n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring QuotedArgument(const std::wstring& arg) {
  // Text with no blank or quote is returned as it is; an empty argument becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    // Before a quote a run of n backslashes becomes 2n+1: a"b becomes "a\"b".
    out.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out.push_back(arg[i]);
  }
  return out + L"\"";
}
#endif

}  // namespace qmapi_test
