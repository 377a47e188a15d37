/*
 * Writes a simulated firewall log file: each record is derived only from its sequence number, and
 * the output is stamped with the local time plus a skew. Begin writes the start record when the
 * file is missing or empty, Append adds numbered records, Rotate renames the file aside and starts
 * a new one, and StartRate runs a thread that appends at a steady rate. One mutex guards the
 * sequence, skew and rotation count; every write opens the file afresh in append mode, so a
 * renamed file is never written again.
 */
#include "logwriter.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sim_sys.h"

namespace qmsim {

namespace {

const int kNumbers[] = {120, 250, 301, 450, 510, 620, 701, 99, 800, 1234};

// "Mon dd hh:mm:ss" of local time t.
std::string Stamp(time_t t) {
  struct tm tm;
  long east;
  // On failure the stamp is a fixed date, so the line keeps its shape.
  if (!sim_local_time(t, &tm, &east)) return "Jan 01 00:00:00";
  char buf[32];
  strftime(buf, sizeof buf, "%b %d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

LogWriter::LogWriter(std::string dir, std::string host, std::string line_end)
    : dir_(std::move(dir)), host_(std::move(host)), line_end_(std::move(line_end)) {}

LogWriter::~LogWriter() { Stop(); }

LogRecordSpec LogWriter::Describe(uint64_t seq) {
  LogRecordSpec r;
  // Fields cycle independently by sequence number; e.g. seq 4 takes the fifth number, 4 % 3 = 1
  // gives smtpd with pid 2004, and 4 % 4 = 0 gives the denied-packet text from 10.0.0.4.
  r.number = kNumbers[seq % (sizeof kNumbers / sizeof kNumbers[0])];
  switch (seq % 3) {
    case 0:
      r.component = "gated";
      r.pid = 1000 + seq % 5;
      break;
    case 1:
      r.component = "smtpd";
      r.pid = 2000 + seq % 7;
      break;
    default:
      r.component = "kernel";
      r.pid = 0;
      break;
  }
  r.text = "record " + std::to_string(seq) +
           (seq % 4 == 0 ? ": Denied packet from 10.0.0." + std::to_string(seq % 250)
                         : ": connection accepted");
  return r;
}

std::string LogWriter::FormatRecord(uint64_t seq, time_t t, int ms) const {
  LogRecordSpec r = Describe(seq);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d ", ms % 1000);
  std::string component = r.component;
  // A pid of 0, as for the kernel, prints no bracketed pid.
  component += r.pid != 0 ? "[" + std::to_string(r.pid) + "]:" : ":";
  return Stamp(t) + millis + host_ + " " + component + " " + std::to_string(r.number) + " " +
         r.text + line_end_;
}

std::string LogWriter::FormatStart(time_t t) const {
  struct tm tm{};
  long east_seconds = 0;
  sim_local_time(t, &tm, &east_seconds);
  // The zone as signed hours and minutes east of UTC, e.g. -0500 or +0130.
  int east = static_cast<int>(east_seconds / 60);
  // Hours are kept below 100 so the zone always prints as a sign and four digits; e.g. -18000
  // seconds gives -300 minutes and "-0500".
  int magnitude = (east < 0 ? -east : east) % (100 * 60);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", east < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return Stamp(t) + ".000 " + host_ + " qmlogd[" + std::to_string(sim_process_id()) +
         "]: 108 starting new log file: zone " + zone + ", year " +
         std::to_string(tm.tm_year + 1900) + ", file " + std::to_string(rotations_ + 1) + line_end_;
}

time_t LogWriter::NowLocked(int* ms) const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  if (ms != nullptr)
    *ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - whole).count());
  // The skew added by Rotate shifts every later stamp, records included.
  return static_cast<time_t>(whole.count()) + skew_;
}

int LogWriter::WriteLocked(const std::string& bytes) {
  int fd = sim_open(path(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the write's error is restored after it.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // A successful write still fails if close reports an error.
  return ::close(fd);
}

int LogWriter::Begin() {
  std::lock_guard<std::mutex> guard(lock_);
  sim_file_info st;
  if (sim_stat(path(), &st) == 0 && st.size > 0) return 0;
  last_start_ = NowLocked(nullptr);
  return WriteLocked(FormatStart(last_start_));
}

uint64_t LogWriter::Append(size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  int ms;
  time_t now = NowLocked(&ms);
  uint64_t first = next_seq_;
  std::string lines;
  // One batch shares a single time stamp.
  for (size_t i = 0; i < count; ++i) lines += FormatRecord(first + i, now, ms);
  // On a failed write the sequence does not advance, so the same numbers are tried again.
  if (WriteLocked(lines) != 0) return 0;
  next_seq_ = first + count;
  return first;
}

int LogWriter::AppendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return WriteLocked(bytes);
}

int LogWriter::Rotate() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string aside = path() + "." + std::to_string(rotations_ + 1);
  if (sim_rename(path(), aside) != 0) return -1;
  ++rotations_;
  // A reader notices a new file by a later start record, to the second.
  time_t now = NowLocked(nullptr);
  // If no second has passed since the last start, the skew grows so the new start is one second
  // later; e.g. last start 1000 and now 1000 give skew +1 and start 1001.
  if (now <= last_start_) {
    skew_ += last_start_ - now + 1;
    now = last_start_ + 1;
  }
  last_start_ = now;
  return WriteLocked(FormatStart(now));
}

void LogWriter::StartRate(double per_second) {
  // Stopping first keeps at most one writer thread.
  Stop();
  if (per_second <= 0) return;
  running_ = true;
  thread_ = std::thread([this, per_second] {
    auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (running_) {
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The count is taken from total elapsed time, so a late or failed round is made up in one
      // batch; e.g. at 50 per second, 0.5 s elapsed means 25 records due.
      uint64_t due = static_cast<uint64_t>(elapsed * per_second);
      if (due > done && Append(static_cast<size_t>(due - done)) != 0) done = due;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

void LogWriter::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qmsim
