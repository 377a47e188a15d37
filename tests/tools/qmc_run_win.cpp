// Child processes on Windows: CreateProcessW with a command line quoted by
// the rules the C runtime splits it by, anonymous pipes read by polling,
// a bounded wait ended by TerminateProcess, and Ctrl-C on a console.
#if defined(_WIN32)
#include "qmc_run.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/child.h"
#include "common/testenv.h"

namespace qmc_test {
namespace {

using qmapi_test::QuotedArgument;
using qmapi_test::WideText;

using Clock = std::chrono::steady_clock;

std::string LastError(const std::string& what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

// The program's own name is split by other rules (quotes only delimit it),
// and a path holds no quote.
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + WideText(program) + L"\"";
  for (const auto& a : args) line += L" " + QuotedArgument(WideText(a));
  return line;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool NameStarts(const std::wstring& entry, const std::wstring& prefix) {
  return entry.size() >= prefix.size() && SameName(entry.substr(0, prefix.size()), prefix);
}

// The environment block: this process's, without the QMC_* settings (the
// test decides every one, and names are case-blind here), then `extra`,
// sorted by name without regard to case as CreateProcessW wants it.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  auto set = [&](const std::wstring& name, const std::wstring& value) {
    for (auto& v : vars) {
      if (SameName(v.first, name)) {
        v.second = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring entry = e;
      // Entries such as "=C:=C:\dir" name a drive's directory: kept whole.
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      if (NameStarts(entry, L"QMC_") || NameStarts(entry, L"NO_COLOR=")) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  // A profile path of the test's own, so that a developer's profile never
  // takes part.
  if (!extra.count("QMC_PROFILE")) set(L"QMC_PROFILE", WideText(qmapi_test::TestRoot() + "/no-profile"));
  for (const auto& [k, v] : extra) set(WideText(k), WideText(v));
  std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  return out + L'\0';
}

// A handle closed once, by whoever owns it last.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  bool open() const { return h && h != INVALID_HANDLE_VALUE; }
};

// The pipe ends a child gets are inheritable only while CreateProcessW runs,
// and named in its handle list: a child started meanwhile by another thread
// must not keep a pipe open, or its reader would wait for an end that does
// not come.
std::mutex g_spawn_lock;

struct Child {
  Handle process;
  DWORD id = 0;
  Handle in, out, err;  // this process's ends
};

// How the child sees a console.  None: as a program run by a script, with
// nothing to ask its user on (the tests' default, like a POSIX session of
// its own).  Own: a console of its own without a window, which Ctrl-C can
// reach.
enum class Console { kNone, kOwn };

void Spawn(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, Console console, Child& child) {
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  if (!CreatePipe(&child_in, &child.in.h, nullptr, 0) ||
      !CreatePipe(&child.out.h, &child_out, nullptr, 0) ||
      !CreatePipe(&child.err.h, &child_err, nullptr, 0)) {
    throw std::runtime_error(LastError("CreatePipe"));
  }
  Handle in_end(child_in), out_end(child_out), err_end(child_err);
  HANDLE inherited[3] = {child_in, child_out, child_err};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw std::runtime_error(LastError("the handle list"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attributes;

  std::wstring app = WideText(program);
  std::wstring line = CommandLine(program, args);
  std::wstring block = EnvironmentBlock(env);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                (console == Console::kOwn ? CREATE_NO_WINDOW : DETACHED_PROCESS);
  PROCESS_INFORMATION pi{};
  BOOL started;
  {
    std::lock_guard<std::mutex> lock(g_spawn_lock);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                             nullptr, &si.StartupInfo, &pi);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  DeleteProcThreadAttributeList(attributes);
  if (!started) throw std::runtime_error(LastError("cannot start " + program));
  CloseHandle(pi.hThread);
  child.process.h = pi.hProcess;
  child.id = pi.dwProcessId;
}

// Moves what waits in a pipe into `text`; false once the pipe is closed and
// empty.
bool ReadAvailable(Handle& pipe, std::string& text, bool& got) {
  if (!pipe.open()) return false;
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.h, nullptr, 0, nullptr, &available, nullptr)) {
    pipe.Close();  // the writer has gone (ERROR_BROKEN_PIPE) and all was read
    return false;
  }
  while (available > 0) {
    char area[65536];
    DWORD n = 0;
    if (!ReadFile(pipe.h, area, std::min<DWORD>(available, sizeof area), &n, nullptr) || n == 0) {
      pipe.Close();
      return false;
    }
    text.append(area, n);
    available -= n;
    got = true;
  }
  return true;
}

// Reads both pipes until they close or the deadline passes.  Anonymous pipes
// have no waits with a time-out, so this polls, briefly when data flows.
void Drain(Child& child, std::string& out, std::string& err, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    bool got = false;
    bool open_out = ReadAvailable(child.out, out, got);
    bool open_err = ReadAvailable(child.err, err, got);
    if (!open_out && !open_err) return;
    if (!got) Sleep(2);
  }
}

int WaitStatus(Child& child, Clock::time_point deadline) {
  if (!child.process.open()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  DWORD wait = static_cast<DWORD>(std::max<long long>(0, left));
  if (WaitForSingleObject(child.process.h, wait) != WAIT_OBJECT_0) {
    TerminateProcess(child.process.h, 1);
    WaitForSingleObject(child.process.h, 5000);
    child.process.Close();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(child.process.h, &code);
  child.process.Close();
  return static_cast<int>(code);
}

// Whatever the console does with a Ctrl-C it sends, this process has asked
// for none: only the child's handler acts on it.
BOOL WINAPI IgnoreCtrlC(DWORD event) { return event == CTRL_C_EVENT; }

// A Ctrl-C, as typed on the child's console.  Events go to every process on
// a console, so this process joins the child's own for the moment of
// sending (with its own handler ignoring the event) and leaves it again.
bool SendCtrlC(DWORD pid) {
  static const bool ignoring = SetConsoleCtrlHandler(IgnoreCtrlC, TRUE) != 0;
  (void)ignoring;
  FreeConsole();
  bool sent = AttachConsole(pid) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  // Back to the console this process was started on, if it has one.
  AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

}  // namespace

Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input,
                  int timeout_ms) {
  Child child;
  Spawn(program, args, env, Console::kNone, child);
  // The input goes in on a thread of its own, so that a child that writes
  // much before it reads cannot stall both; a child that ends without
  // reading fails the write, which ends the thread.
  HANDLE in = child.in.h;
  child.in.h = nullptr;
  std::thread feeder([in, input] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      DWORD n = 0;
      if (!WriteFile(in, p, static_cast<DWORD>(std::min<size_t>(left, 1 << 20)), &n, nullptr)) break;
      p += n;
      left -= n;
    }
    CloseHandle(in);
  });
  Result r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Drain(child, r.out, r.err, deadline);
  r.status = WaitStatus(child, deadline + std::chrono::seconds(5));
  feeder.join();
  return r;
}

struct Background::Process {
  Child child;
};

Background::Background(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env)
    : process_(std::make_unique<Process>()) {
  Spawn(QmcPath(), args, env, Console::kOwn, process_->child);
  process_->child.in.Close();
}

Background::~Background() {
  Child& c = process_->child;
  if (c.process.open()) {
    TerminateProcess(c.process.h, 1);
    WaitForSingleObject(c.process.h, 5000);
  }
}

bool Background::WaitFor(const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    bool got = false;
    bool open_out = ReadAvailable(process_->child.out, out_, got);
    bool open_err = ReadAvailable(process_->child.err, err_, got);
    if (!got) Sleep(open_out || open_err ? 5 : 20);
  }
  return true;
}

Result Background::Stop(int signal, int timeout_ms) {
  Child& c = process_->child;
  Result r;
  if (signal == SIGINT) {
    if (!SendCtrlC(c.id)) err_ += "[test: the Ctrl-C could not be sent: " + LastError("") + "]\n";
  } else if (signal != 0) {
    throw std::invalid_argument("Windows has no signal " + std::to_string(signal) + " to send");
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Drain(c, out_, err_, deadline);
  r.status = WaitStatus(c, deadline + std::chrono::seconds(2));
  r.out = out_;
  r.err = err_;
  return r;
}

}  // namespace qmc_test

#endif
