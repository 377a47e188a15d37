// Segmented, resumable transfers over several management connections.
//
// How segments meet in one file: the file is cut into contiguous ranges,
// a few per segment.  Every connection opens the same file (on the firewall
// for a push, the temporary copy; for a pull, the source) and positions
// itself at the start of the range it takes; a pull writes what it reads at
// the same offsets of one local file.  Ranges are handed out from a queue,
// so that a faster connection takes more of them, and when the firewall
// grants fewer connections than segments, each works through more ranges.
//
// How a resume is recorded: a small text file lists the source's identity
// (size and modification time), where the copy goes (and its temporary
// name) and, for each range, how many of its bytes have arrived.  A range's
// count grows only after its bytes were written (locally with pwrite; on
// the firewall once its reply came), and the file is rewritten in one step
// about once a second, so it never claims more than the copy holds.  A
// resume compares the last bytes of each moved part of every range again,
// which catches a source changed without its size and time changing, and a
// copy damaged since.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/admin_internal.h"
#include "api/scratch_name.h"
#include "protocol/remote.h"
#include "qmapi/qmfile.h"
#include "qmapi/qmtransfer.h"
#include "security/ct.h"
#include "support/msglog.h"
#include "support/platform/localfile.h"
#include "support/platform/partfile.h"

using admin_internal::ErrnoKeeper;
using admin_internal::shared_load;

namespace {

// Below this a range costs more in connecting and positioning than it
// saves.
constexpr uint64_t kMinSegment = 256 * 1024;
// Ranges per connection: connections that run faster than others take more
// of them, so that all end close together.
constexpr uint64_t kRangesPerSegment = 4;
// Bytes at the end of each moved part read again before a resume.
constexpr uint64_t kTail = 4096;
// Positions travel as 32-bit decimal fields.
constexpr uint64_t kMaxFile = INT_MAX;
constexpr int kTickMs = 100;
constexpr int kStateEveryMs = 1000;
// A state file is a few lines per range.
constexpr size_t kMaxStateFile = 64 * 1024;

enum class Direction { pull, push };

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  std::atomic<uint64_t> done{0};
  bool verify = false;  // compare the tail of the moved part first
};

// The resume record.
struct Record {
  Direction direction = Direction::pull;
  std::string host;
  unsigned port = 0;
  std::string source;       // pull: the remote path; push: the absolute local path
  std::string destination;  // pull: the local path; push: the remote path
  std::string temp;         // push: the temporary file on the firewall
  uint64_t size = 0;
  int64_t mtime = 0;  // pull: the firewall's seconds; push: nanoseconds
  struct Part {
    uint64_t start, end, done;
  };
  std::vector<Part> parts;
};

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool unhex(const std::string& s, std::string* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Layout of a state file, one field a line, texts in hexadecimal:
//   qmapi-transfer 1
//   direction pull|push
//   host HEX
//   port N
//   source HEX
//   destination HEX
//   temp HEX
//   size N
//   mtime N
//   range START END DONE      (one line per range)
std::string encode_record(const Record& r) {
  char line[128];
  std::string out = "qmapi-transfer 1\n";
  out += std::string("direction ") + (r.direction == Direction::pull ? "pull" : "push") + "\n";
  out += "host " + hex(r.host) + "\n";
  out += "port " + std::to_string(r.port) + "\n";
  out += "source " + hex(r.source) + "\n";
  out += "destination " + hex(r.destination) + "\n";
  out += "temp " + hex(r.temp) + "\n";
  out += "size " + std::to_string(r.size) + "\n";
  out += "mtime " + std::to_string(r.mtime) + "\n";
  for (const Record::Part& p : r.parts) {
    std::snprintf(line, sizeof line, "range %llu %llu %llu\n",
                  static_cast<unsigned long long>(p.start), static_cast<unsigned long long>(p.end),
                  static_cast<unsigned long long>(p.done));
    out += line;
  }
  return out;
}

// False for anything that is not a whole, consistent record.
bool decode_record(const std::string& text, Record* r) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 9 || lines[0] != "qmapi-transfer 1") return false;
  auto field = [&](size_t i, const char* name, std::string* value) {
    std::string prefix = std::string(name) + " ";
    if (lines[i].compare(0, prefix.size(), prefix) != 0) return false;
    *value = lines[i].substr(prefix.size());
    return true;
  };
  auto number = [](const std::string& s, unsigned long long* v) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *v = std::stoull(s);
    return true;
  };
  std::string v;
  unsigned long long n = 0;
  if (!field(1, "direction", &v) || (v != "pull" && v != "push")) return false;
  r->direction = v == "pull" ? Direction::pull : Direction::push;
  if (!field(2, "host", &v) || !unhex(v, &r->host)) return false;
  if (!field(3, "port", &v) || !number(v, &n) || n > 65535) return false;
  r->port = static_cast<unsigned>(n);
  if (!field(4, "source", &v) || !unhex(v, &r->source)) return false;
  if (!field(5, "destination", &v) || !unhex(v, &r->destination)) return false;
  if (!field(6, "temp", &v) || !unhex(v, &r->temp)) return false;
  if (!field(7, "size", &v) || !number(v, &n) || n > kMaxFile) return false;
  r->size = n;
  if (!field(8, "mtime", &v)) return false;
  bool negative = !v.empty() && v[0] == '-';
  if (!number(negative ? v.substr(1) : v, &n) || n > static_cast<unsigned long long>(INT64_MAX))
    return false;
  r->mtime = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  r->parts.clear();
  uint64_t expect = 0;
  for (size_t i = 9; i < lines.size(); ++i) {
    unsigned long long s, e, d;
    char tail;
    if (std::sscanf(lines[i].c_str(), "range %llu %llu %llu%c", &s, &e, &d, &tail) != 3)
      return false;
    // The ranges cover the file in order, without gaps or overlaps.
    if (s != expect || e <= s || e > r->size || d > e - s) return false;
    r->parts.push_back({s, e, d});
    expect = e;
  }
  if (r->parts.size() > QMAPI::TRANSFER_MAX_SEGMENTS * kRangesPerSegment) return false;
  if (expect != r->size) return false;
  return true;
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string dir_of(const std::string& path, const char* separators) {
  size_t slash = path.find_last_of(separators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string base_of(const std::string& path, const char* separators) {
  size_t slash = path.find_last_of(separators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      plat_local_close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

namespace {

// Keeps the admin marked busy (for Cancel) while its connection is used.
class AdminBusy {
 public:
  explicit AdminBusy(std::atomic<int>& flag) : flag_(flag) { ++flag_; }
  ~AdminBusy() { --flag_; }
  AdminBusy(const AdminBusy&) = delete;
  AdminBusy& operator=(const AdminBusy&) = delete;

 private:
  std::atomic<int>& flag_;
};

void save_record(const std::string& path, Record& record,
                 const std::vector<std::unique_ptr<Range>>& ranges) {
  if (path.empty()) return;
  for (size_t i = 0; i < ranges.size() && i < record.parts.size(); ++i)
    record.parts[i].done = ranges[i]->done;
  if (plat_state_write(path.c_str(), encode_record(record)) != 0)
    msglog("375 Transfer: cannot record its state in %s: %m", path.c_str());
}

// Ranges of a fresh transfer: kRangesPerSegment per segment, none below
// kMinSegment unless the file is smaller.
std::vector<Record::Part> cut(uint64_t size, int segments) {
  std::vector<Record::Part> parts;
  if (size == 0) return parts;
  uint64_t n = size / kMinSegment;
  if (n < 1) n = 1;
  const uint64_t most = static_cast<uint64_t>(segments) * kRangesPerSegment;
  if (n > most) n = most;
  for (uint64_t i = 0; i < n; ++i) parts.push_back({size * i / n, size * (i + 1) / n, 0});
  return parts;
}

}  // namespace

// One transfer under way: its ranges, its connections' workers, and the
// first failure.
struct FirewallTransfer::Run {
  Run(FirewallTransfer& owner, Direction direction, const QMAPI::TransferOptions& options)
      : t(owner), admin(owner.m_Admin), direction(direction), options(options) {}

  FirewallTransfer& t;
  FirewallAdmin& admin;
  std::shared_ptr<const QMAPI::StreamFactory> factory;  // the admin's, for the workers' connections
  const Direction direction;
  const QMAPI::TransferOptions& options;
  std::string remote;  // the file the connections open on the firewall
  int local_fd = -1;   // pull: the partial copy; push: the source
  std::vector<std::unique_ptr<Range>> ranges;
  uint64_t total = 0;

  std::mutex lock;
  std::condition_variable changed;
  size_t next_range = 0;  // guarded by lock
  int running = 0;        // workers not yet finished, guarded by lock
  int connected = 0;      // guarded by lock
  int attempts_left = 0;  // connection attempts not yet decided, guarded by lock
  bool failed = false;    // guarded by lock
  int failure = 0;        // errno of the first failure, guarded by lock
  std::atomic<bool> stop{false};
  std::atomic<bool> small_blocks{false};
  std::mutex fds_lock;  // the owner's m_Fds: clearing a slot, shutting down

  int BlockFor(int largest) const {
    int want = options.block_size > 0 ? options.block_size : largest;
    if (want > largest) want = largest;
    if (small_blocks && want > QMAPI::TRANSFER_SMALL_BLOCK) want = QMAPI::TRANSFER_SMALL_BLOCK;
    return want;
  }

  uint64_t Done() const {
    uint64_t sum = 0;
    for (const auto& r : ranges) sum += r->done.load();
    return sum;
  }

  void Fail(int err) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!failed) {
        failed = true;
        failure = err != 0 ? err : EIO;
      }
    }
    stop = true;
    {
      // The other connections need not finish the block they wait for.
      // Under the lock a worker takes to let go of its connection, so that
      // no connection is released while it is shut down here.
      std::lock_guard<std::mutex> g(fds_lock);
      for (auto& slot : t.m_Fds) {
        int fd = slot.load();
        if (fd >= 0) rem_shutdown(fd);
      }
    }
    changed.notify_all();
  }

  Range* Take() {
    std::lock_guard<std::mutex> g(lock);
    while (next_range < ranges.size()) {
      Range* r = ranges[next_range++].get();
      if (r->done < r->end - r->start || r->verify) return r;
    }
    return nullptr;
  }

  // A request on connection `fd`; on the admin's own connection it holds
  // the admin's file-system lock for the request and records a broken
  // connection in the admin's state.
  template <typename F>
  long Request(int fd, bool on_admin, F&& request) {
    if (!on_admin) return request(fd);
    long rc = -1;
    if (!ADMIN_WITH_LOCK(admin.m_FileSystemMutex, [&] { rc = request(fd); })) return -1;
    if (rc < 0 && rem_fault_of(fd) != rem_fault::none) {
      ErrnoKeeper keep;
      admin.UpdateStateFromError(false);
    }
    return rc;
  }

  // Whether a failed request is the firewall refusing its size on a
  // connection that is still usable, so that a smaller one may follow.
  bool Refused(int fd, int asked) {
    if (asked <= QMAPI::TRANSFER_SMALL_BLOCK || rem_fault_of(fd) != rem_fault::none) return false;
    if (!small_blocks.exchange(true))
      msglog("273 Transfer: the firewall refused a request of %d bytes; using %d-byte blocks",
             asked, QMAPI::TRANSFER_SMALL_BLOCK);
    return true;
  }

  // Reads exactly `n` remote bytes at the current position into `area`;
  // false with errno (ESTALE when the file ends first).
  bool ReadExact(int fd, bool on_admin, char* area, uint64_t n) {
    while (n > 0) {
      int ask = BlockFor(REM_READ_MAX);
      if (static_cast<uint64_t>(ask) > n) ask = static_cast<int>(n);
      long got = Request(fd, on_admin, [&](int f) { return rem_read(f, area, ask); });
      if (got < 0) {
        if (Refused(fd, ask)) continue;
        return false;
      }
      if (got == 0) {
        errno = ESTALE;
        return false;
      }
      area += got;
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

  bool Seek(int fd, bool on_admin, uint64_t at) {
    long rc = Request(fd, on_admin, [&](int f) { return rem_lseek(f, static_cast<long>(at), 0); });
    if (rc < 0) return false;
    if (static_cast<uint64_t>(rc) != at) {
      errno = EIO;
      return false;
    }
    return true;
  }

  // The last bytes of the moved part of `r`, on both sides, must agree.
  bool VerifyTail(int fd, bool on_admin, Range& r, std::vector<char>& a, std::vector<char>& b) {
    uint64_t done = r.done;
    if (done == 0) return true;
    uint64_t n = std::min<uint64_t>(done, kTail);
    uint64_t at = r.start + done - n;
    if (!Seek(fd, on_admin, at) || !ReadExact(fd, on_admin, a.data(), n)) return false;
    long got = plat_part_pread(local_fd, b.data(), n, at);
    if (got < 0) return false;
    if (static_cast<uint64_t>(got) != n || std::memcmp(a.data(), b.data(), n) != 0) {
      errno = ESTALE;
      return false;
    }
    return true;
  }

  // Moves the ranges it takes over one connection; the remote file is
  // already open on it.  false with errno.
  bool Work(int fd, bool on_admin) {
    const int write_max = direction == Direction::push ? rem_write_max(fd) : 0;
    if (direction == Direction::push && write_max < 0) return false;
    std::vector<char> buffer(REM_READ_MAX > write_max ? REM_READ_MAX : write_max);
    std::vector<char> other(kTail);
    while (Range* r = Take()) {
      if (r->verify) {
        if (!VerifyTail(fd, on_admin, *r, buffer, other)) {
          if (errno == ESTALE)
            msglog("372 Transfer: %s changed since the interrupted transfer; not resumed",
                   direction == Direction::pull ? remote.c_str() : "the local file");
          return false;
        }
        r->verify = false;
      }
      uint64_t at = r->start + r->done;
      bool positioned = false;
      while (at < r->end) {
        if (stop || shared_load(t.m_Cancelled)) {
          errno = ECANCELED;
          return false;
        }
        if (!positioned) {
          if (!Seek(fd, on_admin, at)) return false;
          positioned = true;
        }
        uint64_t left = r->end - at;
        if (direction == Direction::pull) {
          int ask = BlockFor(REM_READ_MAX);
          if (static_cast<uint64_t>(ask) > left) ask = static_cast<int>(left);
          long got = Request(fd, on_admin, [&](int f) { return rem_read(f, buffer.data(), ask); });
          if (got < 0) {
            if (!Refused(fd, ask)) return false;
            positioned = false;
            continue;
          }
          if (got == 0) {  // the file became shorter
            errno = ESTALE;
            return false;
          }
          if (plat_part_pwrite(local_fd, buffer.data(), static_cast<size_t>(got), at) != 0)
            return false;
          at += static_cast<uint64_t>(got);
        } else {
          int ask = BlockFor(write_max);
          if (static_cast<uint64_t>(ask) > left) ask = static_cast<int>(left);
          long got = plat_part_pread(local_fd, buffer.data(), static_cast<size_t>(ask), at);
          if (got < 0) return false;
          if (got != ask) {  // the local file became shorter
            errno = ESTALE;
            return false;
          }
          long put = Request(fd, on_admin, [&](int f) { return rem_write(f, buffer.data(), ask); });
          if (put < 0) {
            if (!Refused(fd, ask)) return false;
            positioned = false;
            continue;
          }
          if (put == 0 || put > ask) {
            errno = EIO;
            return false;
          }
          // A short write goes on where the firewall's count ended.
          at += static_cast<uint64_t>(put);
        }
        r->done = at - r->start;
      }
    }
    return true;
  }

  // Opens the remote file on a connection, moves ranges, closes the file.
  bool Serve(int fd, bool on_admin) {
    int flags =
        direction == Direction::pull ? REM_O_RDONLY | REM_O_BINARY : REM_O_RDWR | REM_O_BINARY;
    long opened =
        Request(fd, on_admin, [&](int f) { return rem_open(f, remote.c_str(), flags, 0600); });
    if (opened < 0) return false;
    bool ok = Work(fd, on_admin);
    int err = errno;
    // A push learns of a deferred write failure from the close.
    long closed = Request(fd, on_admin, [&](int f) { return rem_close(f); });
    if (ok && closed < 0 && direction == Direction::push) return false;
    errno = err;
    return ok;
  }

  void Finished(bool ok, int err) {
    if (!ok) Fail(err);
    std::lock_guard<std::mutex> g(lock);
    --running;
    changed.notify_all();
  }

  // Serves ranges over the admin's own connection, holding its file-open
  // lock meanwhile: the fallback when the firewall takes no further
  // connection.
  void AdminWorker() {
    bool ok = false;
    int err = 0;
    if (!admin.AcquireFileOpenAccess()) {
      err = ENOLCK;
    } else {
      AdminBusy busy(t.m_AdminBusy);
      ok = Serve(static_cast<int>(shared_load(admin.m_FileSystemHandle)), true);
      err = errno;
      admin.ReleaseFileOpenAccess();
    }
    Finished(ok, err);
  }

  // Moves every range over up to `want` connections opened in parallel,
  // calling the progress callback and saving the state on the way.  True
  // when all arrived; false with errno.
  bool Drive(int want, const std::string& state_path, Record& record) {
    std::vector<std::thread> threads;
    std::string password = admin.m_Password;
    const std::string host = admin.m_Host;
    const unsigned short port = admin.m_Port;
    factory = admin.m_Factory;
    {
      std::lock_guard<std::mutex> g(lock);
      running = want;
      attempts_left = want;
    }
    // The first report is what a resume found already moved.
    if (options.progress && !options.progress(Done(), total)) t.Cancel();
    for (int i = 0; i < want; ++i)
      threads.emplace_back([this, i, &host, port, &password] { Worker(i, host, port, password); });
    bool on_admin = false;
    auto last_save = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      if (want > 0 && attempts_left == 0 && connected == 0 && !on_admin && !stop &&
          !shared_load(t.m_Cancelled)) {
        // Not one further connection: the firewall allows no more than the
        // admin's.
        on_admin = true;
        ++running;
        threads.emplace_back([this] { AdminWorker(); });
      }
      if (running == 0) break;
      changed.wait_for(g, std::chrono::milliseconds(kTickMs));
      g.unlock();
      if (options.progress && !options.progress(Done(), total)) t.Cancel();
      auto now = std::chrono::steady_clock::now();
      if (now - last_save >= std::chrono::milliseconds(kStateEveryMs)) {
        save_record(state_path, record, ranges);
        last_save = now;
      }
      g.lock();
    }
    g.unlock();
    for (auto& th : threads) th.join();
    secure_wipe(password.data(), password.size());
    t.m_Connections = on_admin ? 1 : connected;
    if (small_blocks) t.m_BlockSize = QMAPI::TRANSFER_SMALL_BLOCK;
    if (!on_admin && connected < want)
      msglog("274 Transfer: the firewall took %d of %d connections", connected, want);
    if (shared_load(t.m_Cancelled)) {
      errno = ECANCELED;
      return false;
    }
    if (failed) {
      errno = failure;
      return false;
    }
    if (Done() != total) {
      errno = EIO;
      return false;
    }
    if (options.progress) options.progress(total, total);
    return true;
  }

  // Worker `slot`: opens its own connection, then serves ranges.
  void Worker(int slot, const std::string& host, unsigned short port, const std::string& password) {
    rem_options opts{admin.m_ConnectTimeout, admin.m_RequestTimeout, &t.m_Cancelled};
    rem_fault why = rem_fault::none;
    int fd = admin_internal::open_connection(factory, host, port, password, &opts, &why);
    {
      std::lock_guard<std::mutex> g(lock);
      --attempts_left;
      if (fd >= 0) ++connected;
    }
    changed.notify_all();
    if (fd < 0) {
      Finished(true, 0);
      return;
    }
    t.m_Fds[slot] = fd;
    // A cancel between the connect and the registration above.
    if (shared_load(t.m_Cancelled)) rem_interrupt(fd);
    bool ok = Serve(fd, false);
    int err = errno;
    {
      std::lock_guard<std::mutex> g(fds_lock);
      t.m_Fds[slot] = -1;
    }
    rem_disc(fd);
    Finished(ok, err);
  }
};

FirewallTransfer::FirewallTransfer(FirewallAdmin& admin)
    : m_Admin(admin),
      m_Cancelled(0),
      m_AdminBusy(0),
      m_Connections(0),
      m_BlockSize(0),
      m_Resumed(0) {
  for (auto& fd : m_Fds) fd = -1;
}

FirewallTransfer::~FirewallTransfer() = default;

void FirewallTransfer::Cancel() {
  // Only atomic accesses and shutdown(): this runs in signal handlers.
  __atomic_store_n(&m_Cancelled, 1, __ATOMIC_SEQ_CST);
  for (auto& slot : m_Fds) {
    int fd = slot.load();
    if (fd >= 0) rem_interrupt(fd);
  }
  if (m_AdminBusy.load()) m_Admin.Cancel();
}

namespace {

// errno after a request raised because the connection broke.
void errno_after_raise() {
  if (errno == 0 || errno == EINVAL) errno = ECONNRESET;
}

// Clears the cancel flag when a transfer ends, however it ends.
class ClearCancel {
 public:
  explicit ClearCancel(volatile int& flag) : flag_(flag) {}
  ~ClearCancel() { __atomic_store_n(&flag_, 0, __ATOMIC_SEQ_CST); }
  ClearCancel(const ClearCancel&) = delete;
  ClearCancel& operator=(const ClearCancel&) = delete;

 private:
  volatile int& flag_;
};

int clamp_segments(int n) {
  if (n < 1) return 1;
  return n > QMAPI::TRANSFER_MAX_SEGMENTS ? QMAPI::TRANSFER_MAX_SEGMENTS : n;
}

// Connections worth opening: one per range that still has bytes to move (or
// a tail to compare), at most `segments`.
int wanted(const std::vector<std::unique_ptr<Range>>& ranges, int segments) {
  int n = 0;
  for (const auto& r : ranges)
    if (r->done < r->end - r->start || r->verify) ++n;
  return n < segments ? n : segments;
}

void fill_ranges(const Record& record, bool resumed, std::vector<std::unique_ptr<Range>>* ranges) {
  for (const Record::Part& p : record.parts) {
    auto r = std::make_unique<Range>();
    r->start = p.start;
    r->end = p.end;
    r->done = p.done;
    r->verify = resumed && p.done > 0;
    ranges->push_back(std::move(r));
  }
}

}  // namespace

bool FirewallTransfer::Ready(int block_size) {
  m_Connections = 0;
  m_BlockSize = block_size;
  m_Resumed = 0;
  if (!m_Admin.IsConnected()) {
    errno = EINVAL;
    return false;
  }
  if (shared_load(m_Cancelled)) {
    errno = ECANCELED;
    return false;
  }
  return true;
}

bool FirewallTransfer::Pull(const std::string& remote, const std::string& local,
                            const QMAPI::TransferOptions& options) {
  ClearCancel clear(m_Cancelled);
  if (!Ready(options.block_size > 0 && options.block_size < REM_READ_MAX ? options.block_size
                                                                         : REM_READ_MAX))
    return false;
  const std::string part = dir_of(local, "/") + "." + base_of(local, "/") + ".qmpart";
  const std::string state = part + ".state";
  auto failed = [&]() {
    ErrnoKeeper keep;
    msglog("370 Transfer of the firewall's %s to %s not completed: %m", remote.c_str(),
           local.c_str());
    return false;
  };

  struct stat source {};
  bool found = false;
  {
    AdminBusy busy(m_AdminBusy);
    try {
      found = m_Admin.StatRequest(remote, source);
    } catch (const QVException&) {
      errno_after_raise();
    }
  }
  if (!found) return failed();
  if (S_ISDIR(source.st_mode) || plat_is_directory(local.c_str())) {
    errno = EISDIR;
    return failed();
  }
  const uint64_t size = static_cast<uint64_t>(source.st_size);
  if (size > kMaxFile) {
    errno = EFBIG;
    return failed();
  }

  Record record;
  bool resumed = false;
  Fd out;
  if (options.resume) {
    std::string text;
    Record old;
    if (plat_state_read(state.c_str(), &text, kMaxStateFile) == 0 && decode_record(text, &old) &&
        old.direction == Direction::pull && old.host == m_Admin.m_Host &&
        old.port == m_Admin.m_Port && old.source == remote && old.destination == local) {
      if (old.size != size || old.mtime != static_cast<int64_t>(source.st_mtime)) {
        msglog("372 Transfer: %s changed since the interrupted transfer; not resumed",
               remote.c_str());
        errno = ESTALE;
        return failed();
      }
      out.reset(plat_part_open(part.c_str(), false, nullptr));
      if (out.get() >= 0) {
        record = old;
        resumed = true;
      }
    }
  }
  if (!resumed) {
    record.direction = Direction::pull;
    record.host = m_Admin.m_Host;
    record.port = m_Admin.m_Port;
    record.source = remote;
    record.destination = local;
    record.size = size;
    record.mtime = static_cast<int64_t>(source.st_mtime);
    record.parts = cut(size, clamp_segments(options.segments));
    out.reset(plat_part_open(part.c_str(), true, local.c_str()));
    if (out.get() < 0) return failed();
  }

  Run run(*this, Direction::pull, options);
  run.remote = remote;
  run.local_fd = out.get();
  run.total = size;
  fill_ranges(record, resumed, &run.ranges);
  m_Resumed = resumed ? run.Done() : 0;
  save_record(state, record, run.ranges);

  bool ok = run.Drive(wanted(run.ranges, clamp_segments(options.segments)), state, record);
  if (ok) {
    // The whole file is the one that was there at the start only when it
    // still has the same size and time.
    struct stat now {};
    bool again = false;
    {
      AdminBusy busy(m_AdminBusy);
      try {
        again = m_Admin.StatRequest(remote, now);
      } catch (const QVException&) {
        errno_after_raise();
      }
    }
    if (!again) {
      ok = false;
    } else if (static_cast<uint64_t>(now.st_size) != size || now.st_mtime != source.st_mtime) {
      msglog("376 Transfer: %s changed while it was copied", remote.c_str());
      errno = ESTALE;
      plat_part_remove(state.c_str());
      plat_part_remove(part.c_str());
      return failed();
    }
  }
  if (ok && plat_part_sync(out.get()) == 0 && plat_local_close(out.get()) == 0) {
    out.release();
    if (plat_part_rename(part.c_str(), local.c_str()) == 0) {
      plat_part_remove(state.c_str());
      return true;
    }
  }
  ErrnoKeeper keep;
  if (run.Done() == 0 && !resumed) {
    plat_part_remove(state.c_str());
    plat_part_remove(part.c_str());
  } else {
    save_record(state, record, run.ranges);
  }
  return failed();
}

bool FirewallTransfer::Push(const std::string& local, const std::string& remote,
                            const QMAPI::TransferOptions& options, std::string* leftover) {
  ClearCancel clear(m_Cancelled);
  if (leftover != nullptr) leftover->clear();
  if (!Ready(0)) return false;
  auto failed = [&]() {
    ErrnoKeeper keep;
    msglog("371 Transfer of %s to the firewall's %s not completed: %m", local.c_str(),
           remote.c_str());
    return false;
  };
  Fd in(plat_local_open_read(local.c_str()));
  plat_file_identity id;
  std::string absolute;
  if (in.get() < 0 || plat_identity_of_fd(in.get(), &id) != 0 ||
      plat_absolute_path(local.c_str(), &absolute) != 0)
    return failed();
  if (id.size > kMaxFile) {
    errno = EFBIG;
    return failed();
  }
  const int admin_fd = static_cast<int>(shared_load(m_Admin.m_FileSystemHandle));
  const int write_max = rem_write_max(admin_fd);
  if (write_max < 0) return failed();
  m_BlockSize =
      options.block_size > 0 && options.block_size < write_max ? options.block_size : write_max;

  // Every use of the admin's connection below may raise when it breaks.
  struct stat old {};
  bool replaces = false;
  std::string temp;
  bool temp_made = false;
  Record record;
  bool resumed = false;
  std::string state;
  try {
    AdminBusy busy(m_AdminBusy);
    replaces = m_Admin.StatRequest(remote, old);
    if (replaces && S_ISDIR(old.st_mode)) {
      errno = EISDIR;
      return failed();
    }
    std::string dir;
    if (plat_user_state_dir(&dir) == 0) {
      char name[40];
      std::snprintf(name, sizeof name, "/push-%016llx.state",
                    static_cast<unsigned long long>(fnv1a(m_Admin.m_Host + '\0' +
                                                          std::to_string(m_Admin.m_Port) + '\0' +
                                                          remote + '\0' + absolute)));
      state = dir + name;
    } else {
      msglog("375 Transfer: cannot record its state in this user's state directory: %m");
    }
    const std::string stem = dir_of(remote, "/\\") + "." + base_of(remote, "/\\") + ".qmpart.";
    std::string text;
    Record prior;
    if (!state.empty() && plat_state_read(state.c_str(), &text, kMaxStateFile) == 0 &&
        decode_record(text, &prior) && prior.direction == Direction::push &&
        prior.host == m_Admin.m_Host && prior.port == m_Admin.m_Port && prior.source == absolute &&
        prior.destination == remote && prior.temp.compare(0, stem.size(), stem) == 0) {
      struct stat there {};
      if (options.resume) {
        if (prior.size != id.size || prior.mtime != id.mtime_ns) {
          msglog("372 Transfer: %s changed since the interrupted transfer; not resumed",
                 local.c_str());
          errno = ESTALE;
          return failed();
        }
        if (m_Admin.StatRequest(prior.temp, there) && S_ISREG(there.st_mode)) {
          record = prior;
          temp = prior.temp;
          resumed = true;
        }
      } else if (m_Admin.StatRequest(prior.temp, there)) {
        // An interrupted push of the same file that is not resumed: its
        // partial copy goes.
        m_Admin.FDelete(prior.temp);
      }
    }
    if (!resumed) {
      temp = stem + scratch_name::token();
      record.direction = Direction::push;
      record.host = m_Admin.m_Host;
      record.port = m_Admin.m_Port;
      record.source = absolute;
      record.destination = remote;
      record.temp = temp;
      record.size = id.size;
      record.mtime = id.mtime_ns;
      record.parts = cut(id.size, clamp_segments(options.segments));
      // Made here, so that every connection opens a file that exists and a
      // directory that refuses it fails before any connection is opened.
      FirewallFile file(m_Admin);
      temp_made = true;
      if (!file.FOpen(temp, "wb")) {
        temp_made = false;
        return failed();
      }
      if (!file.FClose()) return failed();
    } else {
      temp_made = true;
    }
  } catch (const QVException&) {
    errno_after_raise();
    if (temp_made && leftover != nullptr) *leftover = temp;
    return failed();
  }

  Run run(*this, Direction::push, options);
  run.remote = temp;
  run.local_fd = in.get();
  run.total = id.size;
  fill_ranges(record, resumed, &run.ranges);
  m_Resumed = resumed ? run.Done() : 0;
  save_record(state, record, run.ranges);

  bool ok = run.Drive(wanted(run.ranges, clamp_segments(options.segments)), state, record);
  if (ok) {
    plat_file_identity now;
    if (plat_identity_of_fd(in.get(), &now) != 0) {
      ok = false;
    } else if (now.size != id.size || now.mtime_ns != id.mtime_ns) {
      msglog("376 Transfer: %s changed while it was copied", local.c_str());
      errno = ESTALE;
      ok = false;
      // The copy mixes two versions: no resume from it.
      run.ranges.clear();
      record.parts.clear();
      resumed = false;
    }
  }
  if (ok) {
    try {
      AdminBusy busy(m_AdminBusy);
      struct stat written {};
      if (!m_Admin.StatRequest(temp, written)) {
        ok = false;
      } else if (static_cast<uint64_t>(written.st_size) != id.size) {
        errno = EIO;
        ok = false;
      } else {
        ok = m_Admin.PlaceTemporary(temp, remote, id.size, replaces,
                                    static_cast<unsigned>(old.st_mode));
      }
    } catch (const QVException&) {
      errno_after_raise();
      ok = false;
    }
    if (ok) {
      if (!state.empty()) plat_part_remove(state.c_str());
      return true;
    }
  }
  ErrnoKeeper keep;
  bool keep_copy = run.Done() > 0 || resumed;
  if (!keep_copy && !shared_load(m_Cancelled) && m_Admin.GetState() == QMAPI::connected) {
    // Nothing worth resuming: the temporary file goes now.
    try {
      AdminBusy busy(m_AdminBusy);
      struct stat st {};
      if (m_Admin.FDelete(temp) && !m_Admin.StatRequest(temp, st)) temp_made = false;
    } catch (const QVException&) {
    }
  }
  if (!state.empty()) {
    if (temp_made && !record.parts.empty())
      save_record(state, record, run.ranges);
    else
      plat_part_remove(state.c_str());
  }
  if (temp_made) {
    msglog("354 Temporary file %s left on the firewall", temp.c_str());
    if (leftover != nullptr) *leftover = temp;
  }
  return failed();
}
