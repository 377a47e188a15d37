// The emulated firewall's own log: "logfile" in its log directory.  Every log
// file begins with a start record that names the log's time zone and year;
// numbered records follow in the line format of the product's logs:
//
//   Mon dd hh:mm:ss.mmm <host> <component>[<pid>]: <number> <text>\n
//
// Records are appended on request (tests) or by a thread at a chosen rate,
// and the log can be rotated: the current file is moved aside and a new one
// begins with a later start record.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace qmsim {

// What record number seq of a log says; the same every time.
struct LogRecordSpec {
  std::string component;  // without process id
  unsigned long pid;      // 0: the line carries none
  int number;             // message number, some outside 100..799
  std::string text;       // message text after the number, without newline
};

class LogWriter {
 public:
  // dir: the firewall's log directory (it must exist); host: the system name
  // written into every line; line_end: "\r\n" on a Windows firewall.
  LogWriter(std::string dir, std::string host, std::string line_end = "\n");
  ~LogWriter();  // stops the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // dir + "/logfile".
  std::string path() const { return dir_ + "/logfile"; }

  // Starts the log with a start record unless the file exists and is not
  // empty.  0, or -1 with errno.
  int Begin();
  // Appends records seq, seq+1, ... (seq counts from 1 over the writer's
  // life, across rotations) in one write.  Returns the first seq written, or
  // 0 with errno.
  uint64_t Append(size_t count);
  // Appends bytes as they are: blank lines, foreign lines, partial lines.
  int AppendRaw(const std::string& bytes);
  // Renames the current file to "logfile.<n>" (n = 1, 2, ...) and begins a
  // new one whose start record is dated at least a second after the last.
  int Rotate();

  // Appends records at this rate on a thread until Stop (0 stops).
  void StartRate(double per_second);
  void Stop();

  // Records appended so far.
  uint64_t written() const { return next_seq_ - 1; }

  static LogRecordSpec Describe(uint64_t seq);
  // The full line of record seq at local time t with milliseconds ms.
  std::string FormatRecord(uint64_t seq, time_t t, int ms) const;
  // The start record for local time t.
  std::string FormatStart(time_t t) const;

 private:
  int WriteLocked(const std::string& bytes);
  time_t NowLocked(int* ms) const;

  const std::string dir_;
  const std::string host_;
  const std::string line_end_;
  mutable std::mutex lock_;
  std::atomic<uint64_t> next_seq_{1};
  time_t skew_ = 0;         // added to the clock so start records only move forward
  time_t last_start_ = 0;   // date of the newest start record
  int rotations_ = 0;

  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace qmsim
