/// @file
/// @brief FirewallFile: a buffered file on the firewall.
#pragma once

#include <sys/stat.h>

#include <string>

#include "qmapi/export.h"

class FirewallAdmin;

/// @brief A buffered file on the firewall, opened through a connected
/// FirewallAdmin.
///
/// Every operation is a request on the owner's management connection.  A
/// growable line buffer reads text lines forward (FGets()) and backward
/// (FBacks()) with few requests.  Positions and sizes are in bytes of the
/// file as the firewall stores it; in text mode on a Windows NT firewall a
/// line end delivered as LF stands for the two bytes CR LF.
///
/// @par One open file per FirewallAdmin
/// The management connection carries one open remote file.  A successful
/// FOpen() takes the owner's file-open lock
/// (FirewallAdmin::AcquireFileOpenAccess()) and FClose() releases it, so a
/// second FirewallFile of the same FirewallAdmin, and the owner's members
/// that open files themselves (FirewallAdmin::FEnum(),
/// FirewallAdmin::FPull() and the like, FirewallLog), wait in another thread
/// until this one is closed, and fail with ENOLCK in the thread that holds
/// it open.
///
/// @par Errors
/// Members set errno on failure.  A request that finds the connection broken
/// or not responding raises QVException (after the owner's state has moved to
/// QMAPI::connection_lost or QMAPI::not_responding) from every member that
/// sends a request; a refusal by the firewall (a missing file, say) gives
/// the firewall's errno, translated to this system's numbers (ENOENT,
/// EACCES, EISDIR, ENOSPC, ...).
///
/// @par Threads
/// One FirewallFile must be used by one thread at a time; the owner's
/// requests from other threads are serialised with it.  The owner must
/// outlive the file.
class QMAPI_EXPORT FirewallFile {
 public:
  /// @brief Makes a closed file that works through @p admin.
  /// @param admin The owner; it need not be connected yet, and must outlive
  /// this object.
  explicit FirewallFile(const FirewallAdmin& admin);
  /// @brief Closes the file if it is still open, never raising: data that
  /// FPuts() buffered is sent, and a failure is only recorded in the
  /// owner's state.
  virtual ~FirewallFile();
  FirewallFile(const FirewallFile&) = delete;             ///< Not copyable.
  FirewallFile& operator=(const FirewallFile&) = delete;  ///< Not copyable.

  /// @brief Opens a file on the firewall.
  ///
  /// "w" creates or truncates the file, "a" creates it and writes at its end
  /// (a new file gets the permission bits 0600, as the firewall applies
  /// them); "+" adds reading or writing; "b" is binary mode, without it the
  /// firewall translates line ends for its system.  The file's size and
  /// modification time are taken at the open (FSize(),
  /// FModificationTime()).  Blocks while another thread holds a file of the
  /// same owner open.
  /// @param path The file's path on the firewall.
  /// @param mode "r", "w" or "a", optionally followed by "+" and "b".
  /// @return true when the file is open.
  /// @errno EINVAL: the owner is not connected, this object is already
  /// open, or @p mode is empty or does not start with "r", "w" or "a".
  /// ENOLCK: the calling thread already holds a file of this owner open,
  /// or the lock could not be taken.  ENOMEM.  The firewall's refusal
  /// (ENOENT, EACCES, EISDIR, ...).  The protocol's errno on a broken
  /// connection (which raises).
  /// @throws QVException when the connection is broken or not responding,
  /// during the open or the status request that follows it (the file is
  /// then open: close it).
  bool FOpen(const std::string& path, const std::string& mode);
  /// @brief Reads raw bytes at the current position.
  ///
  /// Reads at most 4096 bytes per call, in one request.  After lines were
  /// read with FGets() or FBacks() it starts at the line position.
  /// @param area Where the bytes go; room for @p count bytes.
  /// @param count Most bytes wanted.
  /// @return The number of bytes read, 0 at the end of the file; 0 with
  /// errno EBADF when the file is not open, or ENOLCK when the connection
  /// lock could not be taken; a negative value with errno set when the read
  /// failed (the firewall's refusal, EINVAL for a negative @p count).
  /// @throws QVException when the connection is broken or not responding.
  int FRead(char* area, int count);
  /// @brief Writes raw bytes at the current position (at the end in mode
  /// "a"), in requests of at most 4096 bytes.
  /// @param data The bytes.
  /// @param count Their number.
  /// @return The number of bytes written, which is less than @p count when
  /// the firewall accepted fewer (errno ENOSPC when it accepted none); 0
  /// with errno EBADF when the file is not open, or ENOLCK; a negative
  /// value when the firewall refused the write (errno set).
  /// @throws QVException when the connection is broken or not responding.
  int FWrite(const char* data, int count);
  /// @brief Reads the next line.
  ///
  /// The line keeps its line end ("\n"); in binary mode a CR LF line end is
  /// returned as "\n".  The last line of a file may have no line end.
  /// @param line Receives the line; unchanged when nothing is read.
  /// @return The length of @p line in bytes; 0 at the end of the file (and,
  /// with errno ENOLCK or the firewall's errno, when a read failed without a
  /// broken connection); -1 with errno EINVAL when the file is not open,
  /// or EMSGSIZE when the line does not fit the line buffer at its limit of
  /// 16 MiB (the line stays unread).
  /// @throws QVException when the connection is broken or not responding.
  int FGets(std::string& line);
  /// @brief Reads the line before the current position, moving backward.
  ///
  /// The line is returned as FGets() would return it, and the position moves
  /// to its start, so that repeated calls walk the file from its end (after
  /// FSeek(0, 2)) to its beginning.
  /// @param line Receives the line; unchanged when nothing is read.
  /// @return The length of @p line in bytes; 0 at the start of the file
  /// (and, with the firewall's errno, when a read failed without a broken
  /// connection); -1 with errno EBADF when the file is not open, EMSGSIZE
  /// when the line passes 16 MiB, ENOMEM, ENOLCK, or EIO when the file
  /// shrank while it was read.
  /// @throws QVException when the connection is broken or not responding.
  int FBacks(std::string& line);
  /// @brief Writes @p text followed by a line end.
  ///
  /// The text is collected in the line buffer and sent when the buffer is
  /// full, at FClose(), and before any FRead(), FWrite(), FGets(), FBacks()
  /// or FSeek(), so that it stands in the file before what they read or
  /// write; a failure to send it is then that call's failure (FGets(),
  /// FBacks() and FSeek() return -1, FRead() and FWrite() 0, with the
  /// errno listed below).  FTell() counts the collected text.  After lines
  /// were read, the text is written where they stopped.
  /// @param text The line, without its line end.
  /// @return true when the text was buffered or sent.
  /// @errno EBADF: not open.  EMSGSIZE: @p text of 2 GiB or more.  ENOLCK.
  /// ENOSPC when the firewall accepted nothing; the firewall's refusal.
  /// @throws QVException when the connection is broken or not responding.
  bool FPuts(const std::string& text);
  /// @brief Moves the position.
  ///
  /// A position inside the lines already buffered costs no request.
  /// @param offset Bytes from the point @p whence names.
  /// @param whence 0 from the start, 1 from the current position (FTell()),
  /// 2 from the end of the file.
  /// @return The new position from the start of the file; -1 with errno
  /// EBADF when the file is not open, EINVAL for another @p whence or an
  /// offset beyond 32 bits, or a negative value with the firewall's errno;
  /// 0 with errno ENOLCK when the connection lock could not be taken.
  /// @throws QVException when the connection is broken or not responding.
  long FSeek(long offset, int whence);
  /// @brief The current position: where the next FGets(), FRead() or
  /// FWrite() starts.  No request is sent.
  /// @return Bytes from the start of the file; -1 with errno EBADF when the
  /// file is not open.
  long FTell();
  /// @brief Tells whether FGets() has reached the end of the file and every
  /// buffered line has been returned.  No request is sent.
  /// @return true at the end; false when not open.
  bool FEof();
  /// @brief Tells whether the position is the start of the file.  No
  /// request is sent.
  /// @return true at the start; false when not open.
  bool FBof();
  /// @brief The file's size as the firewall reported it at FOpen().
  /// @return Bytes; 0 when the status could not be read.  Not updated as
  /// the file changes.
  long FSize();
  /// @brief The file's modification time as the firewall reported it at
  /// FOpen(), converted to the local clock
  /// (FirewallAdmin::RemoteTimeToLocalTime()).
  /// @return Seconds since 1970; 0 when the status could not be read.
  long FModificationTime();
  /// @brief Sends what FPuts() buffered and closes the file.
  ///
  /// The file is closed and the owner's file-open lock released in every
  /// case, also when the result is false.  Closing a file that is not open
  /// returns true.
  /// @return false (with errno) when buffered text did not reach the
  /// firewall or the firewall refused the close.
  /// @errno ENOLCK: the connection lock could not be taken (the file stays
  /// open then).  ENOSPC or the firewall's errno for buffered text that was
  /// not written; the firewall's errno for a refused close.
  /// @throws QVException when the connection is broken or not responding
  /// (the file is closed nevertheless).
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
  // that a raw read or write after lines were read starts there; text that
  // FPuts holds back is written first.
  bool LeaveLineBuffer();
  // Writes the text FPuts holds back, so that what follows comes after it.
  bool FlushPuts();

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
