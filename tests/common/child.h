// This test program run again as a second process, for tests that need
// another process of the machine: one that holds a lock, contends for it,
// or has ended.  The child's standard input and output are pipes to this
// process, its standard error is this one's.  The same on POSIX and Windows.
#pragma once

#include <string>
#include <vector>

namespace qmapi_test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // ends the child (closing its input, then killing it)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts this program with the arguments (after the program's own name)
  // and, in its environment, the variable `name` set to `value` (when name
  // is not empty).  False on failure.
  bool Start(const std::vector<std::string>& args, const std::string& name = "",
             const std::string& value = "");
  // The child's process id.
  long pid() const { return pid_; }
  // The next line of its output without the "\n", waiting at most timeout_ms;
  // what came so far when it ends or the time runs out.
  std::string Line(int timeout_ms);
  // Closes its input: the child reads the end of it.
  void CloseInput();
  // Waits at most timeout_ms for its end; its exit status, or -1 when it had
  // to be killed.
  int Wait(int timeout_ms);
  // Kills it at once and waits for it.
  void Kill();

 private:
  long pid_ = -1;
#if defined(_WIN32)
  void* process_ = nullptr;
  void* to_ = nullptr;
  void* from_ = nullptr;
#else
  int to_ = -1;
  int from_ = -1;
#endif
  bool running_ = false;
};

// The id of a process of this machine that has ended.
long EndedProcessId();

// A pipe as two descriptors the library takes as a stream's two ends (read
// end first), closed on exec.  Only POSIX has them: elsewhere -1 with
// ENOTSUP.
int MakePipe(int fds[2]);

#if defined(_WIN32)
// UTF-8 text as the UTF-16 that Windows calls take.
std::wstring WideText(const std::string& utf8);
// One argument of a command line as the C runtime's splitter gives it back:
// quoted when it holds a blank or a quote or is empty; inside quotes a run
// of backslashes is doubled before a quote (which gets one of its own) and
// at the end, and kept as it is elsewhere.
std::wstring QuotedArgument(const std::wstring& arg);
#endif

}  // namespace qmapi_test
