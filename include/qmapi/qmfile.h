// FirewallFile: a buffered file on the firewall, opened through a connected
// FirewallAdmin.  Its growable line buffer reads text lines forward (FGets)
// and backward (FBacks) with few requests.  It holds its owner's file-open
// lock from a successful FOpen to FClose: one open file per FirewallAdmin.
#pragma once

#include <sys/stat.h>

#include <string>

#include "qmapi/export.h"

class FirewallAdmin;

class QMAPI_EXPORT FirewallFile {
 public:
  explicit FirewallFile(const FirewallAdmin& admin);
  virtual ~FirewallFile();
  FirewallFile(const FirewallFile&) = delete;
  FirewallFile& operator=(const FirewallFile&) = delete;

  // mode: "r", "w" or "a", optionally with "+" and "b".
  bool FOpen(const std::string& path, const std::string& mode);
  int FRead(char* area, int count);
  int FWrite(const char* data, int count);
  // A line that does not fit the line buffer at its limit of 16 MiB fails
  // with -1 and EMSGSIZE, and stays unread.
  int FGets(std::string& line);
  int FBacks(std::string& line);
  bool FPuts(const std::string& text);
  long FSeek(long offset, int whence);
  long FTell();
  bool FEof();
  bool FBof();
  long FSize();
  long FModificationTime();
  // The file is closed in every case; false (with errno) when text buffered
  // by FPuts did not reach the firewall or the firewall refused the close.
  bool FClose();

 private:
  // The owner closes its open files on Disconnect without raising.
  friend class FirewallAdmin;

  bool CloseInternal(bool raise);
  int WritePieces(const char* data, int count);
  // Text mode on a Windows NT firewall: every line end delivered stood for
  // a CR LF pair, two bytes of the file.
  bool CrLfText() const;
  // The bytes of the file behind the delivered bytes [from, to).
  long FileBytes(const char* from, const char* to) const;
  // Makes the firewall's position the one the line buffer reads at, so
  // that a raw read or write after lines were read starts there.
  bool LeaveLineBuffer();

  FirewallAdmin* m_Admin;
  struct stat m_Stat;
  long m_FillPos;
  int m_BufferSize;
  long m_BufferPos;
  long m_BufferLast;
  char* m_Buffer;
  char* m_End;
  char* m_Cursor;
  bool m_bBinary;
  bool m_bDirty;
  bool m_bOpen;
  bool m_bEof;
  // Closed by another thread (Disconnect) while the opening thread held the
  // file-open lock: that thread releases it at its own next close.
  bool m_bLockLeftWithOpener;
  // After a backward fill the firewall's position is not the end of the
  // buffered data: the next forward fill positions it first.
  bool m_bReposition;
};
