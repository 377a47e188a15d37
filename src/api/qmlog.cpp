// FirewallLog: record-by-record access to the firewall's log file through a
// window of at most m_CacheLimit parsed records.  The file is opened by name
// for each operation and closed again, so the firewall may append to the log
// or start a new one between calls.
#include "qmapi/qmlog.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "api/admin_internal.h"
#include "api/log_grammar.h"
#include "api/log_reader_internal.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "support/platform/clock.h"
#include "support/threads.h"

namespace {

// Closes the log file when an operation ends, however it ends, keeping the
// errno of the failure that ended it.  An open FirewallFile holds its owner's
// file-open lock, so leaving it open would block every other file operation
// of the FirewallAdmin.
class FileCloser {
 public:
  explicit FileCloser(FirewallFile* file) : file_(file) {}
  ~FileCloser() {
    int saved = errno;
    try {
      file_->FClose();
    } catch (const QVException&) {
      // A broken connection has already been recorded by the owner; the
      // file counts as closed either way.
    }
    errno = saved;
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  FirewallFile* file_;
};

bool IsBlank(const std::string& line) { return line.empty() || line == "\n"; }

time_t DateSeconds(const struct tm& date) {
  struct tm copy = date;
  return mktime(&copy);
}

}  // namespace

void qmlog_assert_failed(unsigned long line, const char* condition) {
  _QVLogError("qmlog", line, 3, 0, "Assertion failed: %s\n", condition);
}

FirewallLog::FirewallLog(const FirewallAdmin& admin)
    : m_CacheLimit(64), m_Handler(nullptr), m_HandlerContext(nullptr),
      m_Admin(const_cast<FirewallAdmin*>(&admin)), m_File(nullptr), m_MonitorThread(0),
      m_TimeZone(0), m_WindowStart(0), m_WindowEnd(0), m_SavedStart(0), m_SavedEnd(0),
      m_bMonitoring(false), m_bHandlerEnabled(false), m_bReadStarted(false), m_bOpen(false),
      m_bAtBof(false), m_bAtEof(false), m_bReadEnabled(true) {
  thr_initialize();
  m_Cursor = m_Cache.end();
  std::memset(&m_LogDate, 0, sizeof m_LogDate);
  std::memset(&m_SavedLogDate, 0, sizeof m_SavedLogDate);
}

FirewallLog::~FirewallLog() {
  if (m_bOpen) Close();
  // A handler that removed itself leaves a loop that is still winding down.
  TerminateMonitorThread();
  qmlog_note_destroyed(this);
  for (FirewallEventFilter* f : m_Filters) delete f;
  m_Filters.clear();
  EmptyCache();
  delete m_File;
}

bool FirewallLog::Open(const std::string& path) {
  // Reopening releases the earlier file object and stops its monitor; the
  // filters stay, since they describe what the caller wants to see.
  if (m_bOpen) CloseFile(false);

  FirewallSystemInfo info;
  m_Admin->GetFirewallInfo(info);
  // Newer Windows firewalls deliver the log with its carriage returns; binary
  // mode lets the line reader strip them.
  m_Mode = "r";
  if (info.m_SystemType == QMAPI::system_windows_nt && info.m_MajorVersion >= 5 &&
      info.m_MinorVersion >= 1)
    m_Mode = "rb";

  delete m_File;
  m_File = new (std::nothrow) FirewallFile(*m_Admin);
  if (m_File == nullptr) {
    errno = ENOMEM;
    return false;
  }
  auto forget = [this] {
    int saved = errno;
    delete m_File;
    m_File = nullptr;
    m_FileName.clear();
    errno = saved;
  };
  // Until the log is open, every way out (a broken connection raises)
  // forgets the file.
  admin_internal::OnExit unopened(forget);
  if (!m_File->FOpen(path, m_Mode)) return false;
  long end = -1;
  {
    FileCloser closer(m_File);
    m_FileName = path;
    std::memset(&m_LogDate, 0, sizeof m_LogDate);
    if (AnalyseStartRecord()) end = m_File->FSeek(0, 2);
  }
  if (end < 0) return false;
  unopened.Dismiss();
  m_WindowStart = m_WindowEnd = end;
  EmptyCache();
  m_Positions.clear();
  {
    QVMutexGuard lock(m_Mutex, "qmlog");
    m_Handler = nullptr;
    m_bMonitoring = false;
    m_bHandlerEnabled = false;
  }
  m_bReadStarted = false;
  m_bReadEnabled = true;
  m_bOpen = true;
  return true;
}

bool FirewallLog::Close() {
  if (!m_bOpen) {
    errno = EBADF;
    return false;
  }
  CloseFile(true);
  return true;
}

void FirewallLog::CloseFile(bool dropFilters) {
  m_bOpen = false;
  TerminateMonitorThread();
  std::memset(&m_LogDate, 0, sizeof m_LogDate);
  m_FileName.clear();
  if (m_File != nullptr) {
    try {
      m_File->FClose();
    } catch (const QVException&) {
      // closed either way; the owner has recorded the broken connection
    }
    delete m_File;
    m_File = nullptr;
  }
  if (dropFilters) {
    QVMutexGuard lock(m_Mutex, "qmlog");
    for (FirewallEventFilter* f : m_Filters) delete f;
    m_Filters.clear();
  }
  EmptyCache();
}

bool FirewallLog::GetNext(FirewallEvent& event) { return Read(event, true); }

bool FirewallLog::GetPrevious(FirewallEvent& event) { return Read(event, false); }

bool FirewallLog::Read(FirewallEvent& event, bool forward) {
  m_bReadStarted = true;
  if (!m_bOpen) {
    errno = EBADF;
    return false;
  }
  for (;;) {
    if (!m_bReadEnabled) return false;
    if (forward) {
      if (m_Cursor == m_Cache.end()) {
        if (!Refresh(true) || !m_bOpen) return false;
        continue;
      }
      event = **m_Cursor;
      ++m_Cursor;
    } else {
      if (m_Cursor == m_Cache.begin()) {
        if (!Refresh(false) || !m_bOpen) return false;
        continue;
      }
      --m_Cursor;
      event = **m_Cursor;
    }
    if (!m_bOpen) return false;
    bool accepted = true;
    for (const FirewallEventFilter* f : m_Filters) {
      if (!f->Apply(event)) {
        accepted = false;
        break;
      }
    }
    if (accepted) return true;
  }
}

bool FirewallLog::Refresh(bool forward) {
  if (!m_bOpen) qmlog_assert_failed(__LINE__, "m_bOpen");
  if (m_File == nullptr) {
    errno = EBADF;
    return false;
  }
  if (!m_File->FOpen(m_FileName, m_Mode)) return false;
  FileCloser closer(m_File);
  m_bAtBof = m_File->FBof();
  m_bAtEof = m_File->FEof();

  struct tm before = m_LogDate;
  if (!AnalyseStartRecord()) return false;
  if (DateSeconds(m_LogDate) > DateSeconds(before)) {
    // The firewall has started a new log file: the window and the remembered
    // line offsets belong to the old one.
    m_Positions.clear();
    m_WindowStart = m_WindowEnd = 0;
  }

  const long target = forward ? m_WindowEnd : m_WindowStart;
  long pos = m_File->FSeek(target, 0);
  if (pos != target) {
    if (pos >= 0) errno = ENOLCK;
    return false;
  }

  EmptyCache();
  long running = pos;
  // In binary mode the line reader drops the carriage return of a CR LF line
  // from both the line and its count; the file position still tells how many
  // bytes the line took.
  const bool countByPosition = m_Mode == "rb";
  // Owned here until the cache takes it: FGets and FBacks raise on a broken
  // connection.
  std::unique_ptr<FirewallEvent> spare;
  std::string line;
  while (m_bOpen && static_cast<int>(m_Cache.size()) < m_CacheLimit) {
    if (!spare) {
      spare.reset(new (std::nothrow) FirewallEvent);
      if (!spare) {
        errno = ENOMEM;
        break;
      }
    }
    const long at = countByPosition ? m_File->FTell() : 0;
    int n = forward ? m_File->FGets(line) : m_File->FBacks(line);
    if (n <= 0) break;
    // A last line without its newline is still being written: leave it for
    // the next read rather than deliver half a record.
    if (forward && line.back() != '\n') break;
    long count = countByPosition ? (forward ? m_File->FTell() - at : at - m_File->FTell()) : n;
    bool record = !IsBlank(line) &&
                  log_parse_record(line, m_LogDate.tm_year, m_TimeZone, *spare) == 0;
    // Lines that are passed over still move the running offset, so every
    // record's offset and the window edges are exact.
    if (!forward) running -= count;
    if (record) {
      spare->m_Length = count;
      spare->m_Offset = running;
      if (forward)
        m_Cache.push_back(spare.get());
      else
        m_Cache.push_front(spare.get());
      spare.release();
    }
    if (forward) running += count;
  }
  if (!m_bOpen) {
    EmptyCache();
    return false;
  }
  m_Cursor = forward ? m_Cache.begin() : m_Cache.end();
  if (forward) {
    m_WindowStart = m_WindowEnd;
    m_WindowEnd = running;
  } else {
    m_WindowEnd = m_WindowStart;
    m_WindowStart = running;
  }
  m_bAtBof = m_File->FBof();
  m_bAtEof = m_File->FEof();
  return !m_Cache.empty();
}

bool FirewallLog::AnalyseStartRecord() {
  long noted = m_File->FTell();
  if (noted < 0 || m_File->FSeek(0, 0) != 0) return false;
  std::string line;
  int n = m_File->FGets(line);
  if (n <= 0) {
    // An empty log has no date to read records against.
    if (n == 0) errno = ENODATA;
    return false;
  }
  if (m_File->FSeek(noted, 0) != noted) return false;

  if (log_is_start_record(line)) {
    struct tm date;
    std::memset(&date, 0, sizeof date);
    short zone = m_TimeZone;
    if (log_analyse_start_record(line, date, zone) != 0) return false;
    m_LogDate = date;
    m_TimeZone = zone;
    return true;
  }

  // A log without a start record is dated by its file's modification time.
  struct stat st;
  if (!m_Admin->FStat(m_FileName, st)) return false;
  struct tm local;
  plat_local_time(st.st_mtime, &local);
  if (m_LogDate.tm_year == 0 || local.tm_year > m_LogDate.tm_year) {
    m_LogDate = local;
    m_TimeZone = static_cast<short>(plat_zone_seconds_west() / 60);
  }
  return true;
}

void FirewallLog::EmptyCache() {
  for (FirewallEvent* e : m_Cache) delete e;
  m_Cache.clear();
  m_Cursor = m_Cache.end();
}

bool FirewallLog::MoreEvents() const {
  if (!m_bOpen) {
    errno = EBADF;
    return false;
  }
  if (!m_bReadStarted) return true;
  if (m_bAtEof && m_Cursor == m_Cache.end()) {
    errno = 0;
    return false;
  }
  if (!m_bAtBof) return true;
  if (m_Cursor != m_Cache.begin()) return true;
  errno = 0;
  return false;
}

int FirewallLog::SetPosition(int line) {
  if (m_bHandlerEnabled) {
    qmlog_assert_failed(__LINE__, "FALSE");
    errno = EINVAL;
    return 0;
  }
  if (!m_bOpen || m_File == nullptr) {
    errno = EBADF;
    return 0;
  }
  if (!m_File->FOpen(m_FileName, m_Mode)) return 0;
  FileCloser closer(m_File);
  m_bReadStarted = false;
  EmptyCache();

  if (line != 0) {
    auto known = m_Positions.find(line);
    if (known != m_Positions.end()) {
      if (m_File->FSeek(known->second, 0) != known->second) return 0;
      m_WindowStart = m_WindowEnd = known->second;
      return line;
    }
  }
  if (line == -1) {
    long end = m_File->FSeek(0, 2);
    if (end < 0) return 0;
    m_WindowStart = m_WindowEnd = end;
    m_Positions.emplace(-2, end);
    return -2;
  }

  if (m_File->FSeek(0, 0) != 0) return 0;
  int counted = 0;
  std::string text;
  while (counted < line) {
    int n = m_File->FGets(text);
    if (n < 0) break;
    if (n == 0) {
      // Past the end every further line is empty: count them all at once.
      counted = line;
      break;
    }
    ++counted;
  }
  long offset = m_File->FTell();
  if (offset < 0) return 0;
  m_WindowStart = m_WindowEnd = offset;
  m_Positions.emplace(counted, offset);
  return counted;
}

long FirewallLog::SetFilePosition(long offset) {
  if (m_bHandlerEnabled) {
    qmlog_assert_failed(__LINE__, "FALSE");
    errno = EINVAL;
    return -1;
  }
  if (!m_bOpen || m_File == nullptr) {
    errno = EBADF;
    return 0;
  }
  if (!m_File->FOpen(m_FileName, m_Mode)) return -1;
  FileCloser closer(m_File);
  long at = m_File->FSeek(offset, 0);
  if (at != offset) {
    if (at >= 0) errno = ENOLCK;
    return -1;
  }
  std::string line;
  int n = m_File->FGets(line);
  // A record line that begins right here is kept; otherwise the position is
  // the start of the next line.
  if (n > 0 && !IsBlank(line) && log_line_starts_with_month(line)) m_File->FSeek(at, 0);
  m_bReadStarted = false;
  EmptyCache();
  long pos = m_File->FTell();
  if (pos < 0) return 0;
  m_WindowStart = m_WindowEnd = pos;
  return pos;
}

bool FirewallLog::AddFilter(const FirewallEventFilter& filter,
                            std::list<FirewallEventFilter*>::iterator& handle) {
  FirewallEventFilter* copy = new (std::nothrow) FirewallEventFilter(filter);
  if (copy == nullptr) {
    errno = ENOMEM;
    return false;
  }
  // The monitor applies the filters under the mutex.
  QVMutexGuard lock(m_Mutex, "qmlog");
  try {
    m_Filters.push_back(copy);
  } catch (const std::bad_alloc&) {
    delete copy;
    errno = ENOMEM;
    return false;
  }
  handle = std::prev(m_Filters.end());
  return true;
}

void FirewallLog::DeleteFilter(std::list<FirewallEventFilter*>::iterator& handle) {
  QVMutexGuard lock(m_Mutex, "qmlog");
  for (auto it = m_Filters.begin(); it != m_Filters.end(); ++it) {
    if (it == handle) {
      delete *it;
      m_Filters.erase(it);
      break;
    }
  }
}

bool FirewallLog::EnableRead(bool enable) {
  if (!m_bOpen) return false;
  m_bReadEnabled = enable;
  return true;
}

void FirewallLog::GetLogDate(int& year, int& month, int& day, int& zone) const {
  year = m_LogDate.tm_year;
  month = m_LogDate.tm_mon;
  day = m_LogDate.tm_mday;
  zone = m_TimeZone;
}

long FirewallLog::GetLogCreationTime() {
  if (!m_bOpen || m_File == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (!m_File->FOpen(m_FileName, m_Mode)) return -1;
  time_t before;
  {
    FileCloser closer(m_File);
    before = DateSeconds(m_LogDate);
    AnalyseStartRecord();
  }
  long result = static_cast<long>(DateSeconds(m_LogDate));
  if (result != -1 && result > before) {
    // A later start record: the firewall has begun a new log file.
    EmptyCache();
    m_Positions.clear();
    m_WindowStart = m_WindowEnd = 0;
  }
  return result;
}
