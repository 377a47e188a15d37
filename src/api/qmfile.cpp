// The remote file object: a line buffer over the open, read, write, position
// and close requests of the owner's management connection.
#include "qmapi/qmfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "api/admin_internal.h"
#include "protocol/remote.h"
#include "qmapi/qmadmin.h"

using admin_internal::ErrnoKeeper;

namespace {

constexpr int kInitialBufferSize = 4096;
// One read or write request carries at most this many bytes: a larger read
// would make the reply span several frames.
constexpr int kMaxRequest = 4096;
// The line buffer doubles for a line that does not fit, up to this size; a
// longer line fails with EMSGSIZE instead of letting a peer make the buffer
// (an int) grow without end.
constexpr int kMaxLineBuffer = 16 * 1024 * 1024;

// In binary mode a CR LF line end comes back as LF; in text mode the
// firewall has translated line ends already.
int FinishLine(std::string& line, bool binary) {
  size_t n = line.size();
  if (binary && n >= 2 && line[n - 1] == '\n' && line[n - 2] == '\r') line.erase(n - 2, 1);
  return static_cast<int>(line.size());
}

thread_local bool t_OpenWithoutWaiting = false;

}  // namespace

admin_internal::OpenWithoutWaiting::OpenWithoutWaiting() : outer_(t_OpenWithoutWaiting) {
  t_OpenWithoutWaiting = true;
}

admin_internal::OpenWithoutWaiting::~OpenWithoutWaiting() { t_OpenWithoutWaiting = outer_; }

FirewallFile::FirewallFile(const FirewallAdmin& admin)
    : m_Admin(const_cast<FirewallAdmin*>(&admin)),
      m_FillPos(0),
      m_BufferSize(kInitialBufferSize),
      m_BufferPos(0),
      m_BufferLast(0),
      m_Buffer(new char[kInitialBufferSize]),
      m_bBinary(false),
      m_bDirty(false),
      m_bOpen(false),
      m_bEof(false),
      m_bLockLeftWithOpener(false),
      m_bReposition(false) {
  std::memset(&m_Stat, 0, sizeof m_Stat);
  m_End = m_Cursor = m_Buffer;
}

FirewallFile::~FirewallFile() {
  // Never raises: a destructor that throws ends the program.
  if ((m_bOpen && m_Admin->IsConnected()) || m_bLockLeftWithOpener) CloseInternal(false);
  delete[] m_Buffer;
}

bool FirewallFile::CrLfText() const {
  return !m_bBinary && m_Admin->IsConnected() &&
         m_Admin->m_Info.m_SystemType == QMAPI::system_windows_nt;
}

long FirewallFile::FileBytes(const char* from, const char* to) const {
  long n = to - from;
  if (CrLfText()) n += static_cast<long>(std::count(from, to, '\n'));
  return n;
}

bool FirewallFile::FlushPuts() {
  if (!m_bDirty) return true;
  const long buffered = m_End - m_Buffer;
  int rc = 0;
  if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex,
                       [&] { rc = WritePieces(m_Buffer, static_cast<int>(buffered)); }))
    return false;
  if (rc >= 0 && rc != buffered) rc = -1;  // short: WritePieces has set errno
  if (rc < 0) {
    m_Admin->UpdateStateFromError(true);
    return false;
  }
  m_BufferPos += FileBytes(m_Buffer, m_End);
  m_FillPos = m_BufferLast = m_BufferPos;
  m_End = m_Cursor = m_Buffer;
  m_bDirty = false;
  m_bEof = false;
  return true;
}

bool FirewallFile::LeaveLineBuffer() {
  if (m_bDirty) return FlushPuts();
  if (m_End == m_Buffer && !m_bReposition) return true;
  // The buffer read ahead of its cursor (or a backward fill moved the
  // firewall's position): the firewall is put back at the cursor.
  const long at = FTell();
  long pos = -1;
  if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] {
        pos = rem_lseek(static_cast<int>(m_Admin->m_FileSystemHandle), at, 0);
      }))
    return false;
  if (pos < 0) {
    m_Admin->UpdateStateFromError(true);
    return false;
  }
  m_BufferPos = m_FillPos = m_BufferLast = pos;
  m_End = m_Cursor = m_Buffer;
  m_bReposition = false;
  m_bEof = false;
  return true;
}

bool FirewallFile::FOpen(const std::string& path, const std::string& mode) {
  if (!m_Admin->IsConnected() || m_bOpen || mode.empty()) {
    errno = EINVAL;
    return false;
  }
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = REM_O_RDONLY;
      break;
    case 'w':
      flags = REM_O_WRONLY | REM_O_CREAT | REM_O_TRUNC;
      break;
    case 'a':
      flags = REM_O_WRONLY | REM_O_CREAT | REM_O_APPEND;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  if (mode.find('+') != std::string::npos) flags |= REM_O_RDWR;
  m_bBinary = mode.find('b') != std::string::npos;
  if (m_bBinary) flags |= REM_O_BINARY;

  // The connection has one current file.  A thread that already holds it
  // open would wait for itself (or, with a re-entrant lock, replace the file
  // under its own feet): refuse before anything is sent.
  if (m_Admin->m_FileOpenMutex.HeldByCurrentThread()) {
    errno = ENOLCK;
    return false;
  }
  QVMutexGuard openAccess =
      t_OpenWithoutWaiting
          ? QVMutexGuard(m_Admin->m_FileOpenMutex, std::try_to_lock, "qmadmin")
          : QVMutexGuard(m_Admin->m_FileOpenMutex, "qmadmin");
  if (!openAccess.OwnsLock()) {
    errno = t_OpenWithoutWaiting ? EBUSY : ENOLCK;
    return false;
  }
  const int fd = static_cast<int>(m_Admin->m_FileSystemHandle);
  int rc = -1;
  if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex,
                       [&] { rc = rem_open(fd, path.c_str(), flags, 0600); }))
    return false;
  if (rc < 0) {
    openAccess.Unlock();
    m_Admin->UpdateStateFromError(true);
    return false;
  }
  try {
    m_Admin->AddOpenFile(*this);
  } catch (const std::bad_alloc&) {
    // Unregistered, the file could not be closed by Disconnect: close it now.
    ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] { rem_close(fd); });
    errno = ENOMEM;
    return false;
  }
  // The file-open lock stays held until the file is closed.
  openAccess.Keep();
  m_End = m_Cursor = m_Buffer;
  m_FillPos = m_BufferPos = m_BufferLast = 0;
  m_bOpen = true;
  m_bEof = false;
  m_bDirty = false;
  m_bReposition = false;
  std::memset(&m_Stat, 0, sizeof m_Stat);
  if (!m_Admin->FStat(path, m_Stat)) std::memset(&m_Stat, 0, sizeof m_Stat);
  return true;
}

int FirewallFile::FRead(char* area, int count) {
  if (!m_bOpen) {
    errno = EBADF;
    return 0;
  }
  if (!LeaveLineBuffer()) return 0;
  const int fd = static_cast<int>(m_Admin->m_FileSystemHandle);
  if (count > kMaxRequest) count = kMaxRequest;
  int rc = 0;
  bool locked = ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] {
    m_FillPos = m_BufferPos;
    rc = rem_read(fd, area, count);
    if (rc < 0) return;
    if (m_bBinary) {
      m_BufferPos += rc;
      return;
    }
    // In text mode the firewall may have dropped carriage returns, so only
    // it knows the position.
    long pos = rem_lseek(fd, 0, 1);
    if (pos < 0)
      rc = static_cast<int>(pos);
    else
      m_BufferPos = pos;
  });
  if (!locked) return 0;
  if (rc < 0) m_Admin->UpdateStateFromError(true);
  return rc;
}

int FirewallFile::WritePieces(const char* data, int count) {
  int fd = static_cast<int>(m_Admin->m_FileSystemHandle);
  int total = 0;
  while (total < count) {
    int piece = count - total < kMaxRequest ? count - total : kMaxRequest;
    int rc = rem_write(fd, data + total, piece);
    if (rc < 0) return rc;
    if (rc == 0) {
      // A firewall that accepts nothing would be asked for ever.
      errno = ENOSPC;
      break;
    }
    total += rc;
  }
  return total;
}

int FirewallFile::FWrite(const char* data, int count) {
  if (!m_bOpen) {
    errno = EBADF;
    return 0;
  }
  if (!LeaveLineBuffer()) return 0;
  int rc = 0;
  if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] { rc = WritePieces(data, count); })) return 0;
  if (rc < 0) m_Admin->UpdateStateFromError(true);
  return rc;
}

int FirewallFile::FGets(std::string& line) {
  if (m_Buffer == nullptr || !m_bOpen) {
    errno = EINVAL;
    return -1;
  }
  if (!FlushPuts()) return -1;
  // Bytes left in the buffer after the end of the file was seen are still
  // lines to return (after a seek back inside the buffer, say).
  if (m_bEof && m_Cursor == m_End) return 0;

  char* found;
  // Unread bytes already searched: a long line is searched once, not once
  // for every fill.
  long searched = 0;
  for (;;) {
    found = static_cast<char*>(
        std::memchr(m_Cursor + searched, '\n', static_cast<size_t>(m_End - m_Cursor - searched)));
    if (found != nullptr) break;
    searched = m_End - m_Cursor;
    if (m_bEof) {
      if (m_Cursor == m_End) return 0;
      break;  // the unread bytes are the last line, without a line end
    }

    if (m_Cursor == m_Buffer && m_End - m_Buffer == m_BufferSize &&
        m_BufferSize >= kMaxLineBuffer) {
      errno = EMSGSIZE;
      return -1;
    }
    QVMutexGuard access(m_Admin->m_FileSystemMutex, "qmadmin");
    if (!access.OwnsLock()) {
      errno = ENOLCK;
      return 0;
    }
    if (m_Cursor > m_Buffer) {
      long unread = m_End - m_Cursor;
      m_BufferPos += FileBytes(m_Buffer, m_Cursor);
      std::memmove(m_Buffer, m_Cursor, static_cast<size_t>(unread));
      m_Cursor = m_Buffer;
      m_End = m_Buffer + unread;
    } else if (m_End - m_Buffer == m_BufferSize) {
      char* bigger = new (std::nothrow) char[static_cast<size_t>(m_BufferSize) * 2];
      if (bigger != nullptr) {
        std::memcpy(bigger, m_Buffer, static_cast<size_t>(m_BufferSize));
        m_End = bigger + (m_End - m_Buffer);
        m_Cursor = bigger;
        delete[] m_Buffer;
        m_Buffer = bigger;
        m_BufferSize *= 2;
      }
    }
    long space = m_BufferSize - (m_End - m_Buffer);
    if (space == 0) {
      // The buffer could not grow: hand out what it holds as a piece of
      // the line rather than ask for nothing and take that for the end.
      break;
    }
    int want = space < kMaxRequest ? static_cast<int>(space) : kMaxRequest;
    const int fd = static_cast<int>(m_Admin->m_FileSystemHandle);
    int rc = 0;
    if (m_bReposition) {
      long at = m_BufferPos + FileBytes(m_Buffer, m_End);
      if (rem_lseek(fd, at, 0) != at) rc = -1;
    }
    if (rc == 0) {
      m_bReposition = false;
      rc = rem_read(fd, m_End, want);
    }
    access.Unlock();
    if (rc < 0) {
      m_Admin->UpdateStateFromError(true);
      return 0;
    }
    m_End += rc;
    m_FillPos = m_BufferPos;
    m_BufferLast = m_BufferPos + FileBytes(m_Buffer, m_End) - 1;
    if (rc == 0) m_bEof = true;
  }

  char* stop = found != nullptr ? found + 1 : m_End;
  line.assign(m_Cursor, static_cast<size_t>(stop - m_Cursor));
  m_Cursor = stop;
  return FinishLine(line, m_bBinary);
}

int FirewallFile::FBacks(std::string& line) {
  if (m_Buffer == nullptr || !m_bOpen) {
    errno = EBADF;
    return -1;
  }
  if (!FlushPuts()) return -1;
  if (FBof()) return 0;

  for (;;) {
    // The byte just before the cursor ends the line to return; its start is
    // just past the line end before that.
    long found = -1;
    for (long i = (m_Cursor - m_Buffer) - 2; i >= 0; --i) {
      if (m_Buffer[i] == '\n') {
        found = i;
        break;
      }
    }
    if (found >= 0 || m_BufferPos <= 0) {
      m_bEof = false;
      // The line runs from just past the earlier line end to the cursor.
      // It is taken from the buffer as it stands: a forward read from here
      // would need the firewall's position, which a backward fill moved.
      char* start = m_Buffer + found + 1;
      line.assign(start, static_cast<size_t>(m_Cursor - start));
      m_Cursor = start;
      return FinishLine(line, m_bBinary);
    }

    // Fill backward: keep the bytes before the cursor (those after it are
    // dropped) and read the block that precedes them into the free space.
    long kept = m_Cursor - m_Buffer;
    m_End = m_Cursor;
    m_BufferLast = m_BufferPos + FileBytes(m_Buffer, m_End);
    if (kept >= m_BufferSize) {
      if (m_BufferSize >= kMaxLineBuffer) {
        errno = EMSGSIZE;
        return -1;
      }
      char* bigger = new (std::nothrow) char[static_cast<size_t>(m_BufferSize) * 2];
      if (bigger == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      std::memcpy(bigger, m_Buffer, static_cast<size_t>(kept));
      delete[] m_Buffer;
      m_Buffer = bigger;
      m_BufferSize *= 2;
      m_End = m_Cursor = m_Buffer + kept;
    }
    // As many bytes as are kept already (at least one request's worth), so
    // that a long line costs a number of fills, moves and scans that grows
    // with the logarithm of its length rather than with the length.
    long count = m_BufferSize - kept;
    long wanted = kept > kMaxRequest ? kept : kMaxRequest;
    if (count > wanted) count = wanted;
    long pos = m_BufferPos - count;
    if (m_BufferPos < count) {
      count = m_BufferPos;
      pos = 0;
    }
    char* parked = m_Buffer + m_BufferSize - kept;
    auto unpark = [&]() { std::memmove(m_Buffer, parked, static_cast<size_t>(kept)); };

    const int fd = static_cast<int>(m_Admin->m_FileSystemHandle);
    // Counted in bytes of the file: with CR LF text the firewall delivers
    // fewer bytes than it takes from the file, and only its position after
    // the reads tells that they ended where the kept bytes begin.
    const bool crlf = CrLfText();
    long at = -1;
    int rc = -1;
    long taken = 0;
    if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] {
          std::memmove(parked, m_Buffer, static_cast<size_t>(kept));
          at = rem_lseek(fd, pos, 0);
          if (at < 0) return;
          // In requests of at most kMaxRequest bytes, one after the other.
          rc = 0;
          while (taken < count) {
            long piece = count - taken < kMaxRequest ? count - taken : kMaxRequest;
            int got = rem_read(fd, m_Buffer + rc, static_cast<int>(piece));
            if (got < 0) {
              rc = got;
              return;
            }
            if (got == 0) return;  // shrank: caught below as a short read
            rc += got;
            taken += crlf ? piece : got;
          }
          if (crlf) {
            long end = rem_lseek(fd, 0, 1);
            if (end < 0) {
              rc = static_cast<int>(end);
              return;
            }
            if (end != pos + count) taken = -1;
          }
        }))
      return -1;
    if (at < 0 || rc < 0) {
      unpark();
      m_Admin->UpdateStateFromError(true);
      return 0;
    }
    if (at != pos || taken != count) {
      // The file shrank under us: the bytes read do not join the kept ones.
      unpark();
      errno = EIO;
      return -1;
    }
    m_BufferPos = m_FillPos = at;
    m_bReposition = true;
    std::memmove(m_Buffer + rc, parked, static_cast<size_t>(kept));
    m_End = m_Cursor = m_Buffer + rc + kept;
    m_BufferLast = m_BufferPos + FileBytes(m_Buffer, m_End);
  }
}

bool FirewallFile::FPuts(const std::string& text) {
  if (!m_bOpen) {
    errno = EBADF;
    return false;
  }
  if (text.size() >= static_cast<size_t>(INT_MAX)) {
    errno = EMSGSIZE;
    return false;
  }
  // After reads the buffer holds file data, not text to write: the text goes
  // where the lines stopped.
  if (!m_bDirty && !LeaveLineBuffer()) return false;
  std::string line = text + "\n";
  long buffered = m_End - m_Buffer;
  if (buffered + static_cast<long>(line.size()) <= m_BufferSize) {
    std::memcpy(m_End, line.data(), line.size());
    m_End += line.size();
    m_bDirty = true;
    return true;
  }
  QVMutexGuard access(m_Admin->m_FileSystemMutex, "qmadmin");
  if (!access.OwnsLock()) {
    errno = ENOLCK;
    return false;
  }
  int rc = 0;
  if (buffered > 0) rc = WritePieces(m_Buffer, static_cast<int>(buffered));
  if (rc >= 0 && rc == buffered) {
    m_BufferPos += FileBytes(m_Buffer, m_End);
    if (static_cast<long>(line.size()) < m_BufferSize) {
      std::memcpy(m_Buffer, line.data(), line.size());
      m_End = m_Buffer + line.size();
      m_bDirty = true;
    } else {
      m_End = m_Buffer;
      m_bDirty = false;
      int sent = WritePieces(line.data(), static_cast<int>(line.size()));
      rc = sent == static_cast<int>(line.size()) ? 0 : (sent < 0 ? sent : -1);
      if (rc == 0) m_BufferPos += FileBytes(line.data(), line.data() + line.size());
    }
  } else if (rc >= 0) {
    rc = -1;  // written short; WritePieces has set errno
  }
  access.Unlock();
  if (rc < 0) {
    m_Admin->UpdateStateFromError(true);
    return false;
  }
  return true;
}

long FirewallFile::FSeek(long offset, int whence) {
  if (!m_bOpen) {
    errno = EBADF;
    return -1;
  }
  if (!FlushPuts()) return -1;
  if (whence == 1) {
    // Relative to the position that FTell reports, in bytes of the file.
    offset += FTell();
    whence = 0;
  }
  switch (whence) {
    case 0:
      if (m_BufferPos <= offset && offset <= m_BufferLast) {
        // The buffered byte that stands at `offset` in the file; with CR
        // LF text none when `offset` falls between a CR and its LF.
        char* at = m_Buffer + (offset - m_BufferPos);
        if (CrLfText()) {
          long pos = m_BufferPos;
          for (at = m_Buffer; pos < offset && at < m_End; ++at) pos += *at == '\n' ? 2 : 1;
          if (pos != offset) at = nullptr;
        }
        if (at != nullptr) {
          m_Cursor = at;
          return offset;
        }
      }
      break;
    case 2:
      break;
    default:
      errno = EINVAL;
      return -1;
  }

  long pos = 0;
  if (!ADMIN_WITH_LOCK(m_Admin->m_FileSystemMutex, [&] {
        pos = rem_lseek(static_cast<int>(m_Admin->m_FileSystemHandle), offset, whence);
      }))
    return 0;
  if (pos < 0) {
    m_Admin->UpdateStateFromError(true);
    return pos;
  }
  m_BufferPos = m_FillPos = m_BufferLast = pos;
  m_End = m_Cursor = m_Buffer;
  m_bReposition = false;
  // The buffer is empty now: whatever lies after the new position has not
  // been read, so the end of the file has not been seen from here.
  m_bEof = false;
  return pos;
}

long FirewallFile::FTell() {
  if (!m_bOpen) {
    errno = EBADF;
    return -1;
  }
  return m_BufferPos + FileBytes(m_Buffer, m_bDirty ? m_End : m_Cursor);
}

bool FirewallFile::FEof() { return m_bOpen && m_bEof && m_Cursor == m_End; }

bool FirewallFile::FBof() { return m_bOpen && m_BufferPos <= 0 && m_Cursor == m_Buffer; }

long FirewallFile::FSize() { return static_cast<long>(m_Stat.st_size); }

long FirewallFile::FModificationTime() { return static_cast<long>(m_Stat.st_mtime); }

bool FirewallFile::FClose() { return CloseInternal(true); }

bool FirewallFile::CloseInternal(bool raise) {
  if (!m_bOpen) {
    if (m_bLockLeftWithOpener && m_Admin->m_FileOpenMutex.HeldByCurrentThread()) {
      m_bLockLeftWithOpener = false;
      ADMIN_UNLOCK(m_Admin->m_FileOpenMutex);
    }
    return true;
  }
  int written = 0;
  int closed = 0;
  int err = 0;
  {
    QVMutexGuard access(m_Admin->m_FileSystemMutex, "qmadmin");
    if (!access.OwnsLock()) {
      errno = ENOLCK;
      return false;
    }
    long buffered = m_End - m_Buffer;
    if (m_bDirty && buffered > 0) {
      written = WritePieces(m_Buffer, static_cast<int>(buffered));
      if (written >= 0 && written != buffered) written = -1;  // short: WritePieces set errno
      if (written < 0) err = errno;
    }
    closed = rem_close(static_cast<int>(m_Admin->m_FileSystemHandle));
    if (closed < 0 && written >= 0) err = errno;
  }
  // Unregistered before the file-open lock goes: the next holder of that
  // lock registers its own file in the same list.
  m_Admin->RemoveOpenFile(*this);
  // Only the thread that opened the file holds its lock; when Disconnect
  // closes the file from another thread, the opener lets go at its own close.
  if (m_Admin->m_FileOpenMutex.HeldByCurrentThread())
    ADMIN_UNLOCK(m_Admin->m_FileOpenMutex);
  else
    m_bLockLeftWithOpener = true;
  m_bDirty = false;
  m_bOpen = false;
  m_bEof = true;
  m_End = m_Cursor = m_Buffer;
  if (written < 0 || closed < 0) {
    // The file is closed either way, but a write that did not reach the
    // firewall, or a close it refused, must not pass for done.
    errno = err;
    m_Admin->UpdateStateFromError(raise);
    errno = err;
    return false;
  }
  return true;
}
