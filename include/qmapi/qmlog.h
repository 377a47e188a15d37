/// @file
/// @brief Log access: FirewallEvent (one parsed record of the firewall's log),
/// FirewallEventFilter (a predicate over events) and FirewallLog (a reader
/// that walks the log in either direction and can follow it as it grows).
#pragma once

#include <sys/timeb.h>

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "qmapi/export.h"
#include "qmapi/qvutil.h"

class FirewallAdmin;
class FirewallFile;

namespace QMAPI {

/// @brief The severity class of a log record, given by the hundreds of its
/// message number.
enum FIREWALL_EVENT_TYPE {
  FIREWALL_EVENT_INFORMATION = 0,  ///< Message numbers 100 to 199.
  FIREWALL_EVENT_NOTICE = 1,       ///< Message numbers 200 to 299.
  FIREWALL_EVENT_WARNING = 2,      ///< Message numbers 300 to 399.
  FIREWALL_EVENT_ERROR = 3,        ///< Message numbers 400 to 499.
  FIREWALL_EVENT_ALERT = 4,        ///< Message numbers 500 to 599.
  FIREWALL_EVENT_CRITICAL = 5,     ///< Message numbers 600 to 699.
  FIREWALL_EVENT_EMERGENCY = 6,    ///< Message numbers 700 to 799.
  FIREWALL_EVENT_UNKNOWN = 7,      ///< Any other number, or a line without one.
};

}  // namespace QMAPI

/// @brief One record of the firewall's log, as FirewallLog parsed it from a
/// line such as "Dec 12 22:00:01.500 fw1 proxyd[412]: 401 text".
///
/// A value class: copies are independent.
class QMAPI_EXPORT FirewallEvent {
 public:
  /// @brief Makes an empty event: empty strings, zero numbers and times,
  /// type QMAPI::FIREWALL_EVENT_UNKNOWN.
  FirewallEvent();
  /// @brief Copies every member.
  /// @param other The event copied.
  FirewallEvent(const FirewallEvent& other);
  /// @brief Copies every member.
  /// @param other The event copied.
  /// @return This object.
  FirewallEvent& operator=(const FirewallEvent& other);
  /// @brief Destroys the event.
  virtual ~FirewallEvent();

  std::string m_System;       ///< The system (host) field of the line.
  std::string m_Component;    ///< The program that wrote the line, without its process id.
  unsigned long m_ProcessId;  ///< The writer's process id; 0 when the line names none.
  /// The message number; 0 when the text does not start with one.
  unsigned short m_Number;
  /// When the line was written.  @c time: seconds since 1970, from the
  /// line's date and time in the log's year, read in the local time zone of
  /// this machine; @c millitm: milliseconds (0 when the line has none);
  /// @c timezone: the log's zone as FirewallLog::GetLogDate() reports it;
  /// @c dstflag: 0.
  struct timeb m_Time;
  QMAPI::FIREWALL_EVENT_TYPE m_Type;  ///< The class of m_Number.
  std::string m_Reserved;             ///< Never filled by the library; empty.
  long m_Length;  ///< Bytes the record's line takes in the log file, line end included.
  long m_Offset;  ///< Byte offset in the log file at which the record's line begins.
  /// The message text after the number and the one character that follows
  /// it, to the end of the line, line end ("\n") included.  For a line
  /// without a message number: everything after the component.
  std::string m_Text;
};

/// @brief A predicate over FirewallEvent records: the conditions a record
/// must meet to be accepted.
///
/// Each condition is a list of accepted values or a time bound; a record is
/// accepted when it meets every condition that is set: its field equals one
/// entry of each non-empty list (byte for byte, case counts), its time lies
/// within the bounds, and, when text patterns are set, its text contains at
/// least one of them, ignoring case.  A new filter is enabled and accepts
/// everything.  A value class; a FirewallLog keeps copies of the filters
/// added to it (FirewallLog::AddFilter()), so changing a filter afterwards
/// does not change the reader's copy.
class QMAPI_EXPORT FirewallEventFilter {
 public:
  /// @brief Makes an enabled filter without conditions.
  FirewallEventFilter();
  /// @brief Copies every condition and the enabled state.
  /// @param other The filter copied.
  FirewallEventFilter(const FirewallEventFilter& other);
  /// @brief Copies every condition and the enabled state.
  /// @param other The filter copied.
  /// @return This object.
  FirewallEventFilter& operator=(const FirewallEventFilter& other);
  /// @brief Destroys the filter.
  virtual ~FirewallEventFilter();

  /// @brief Tells whether the filter is enabled.
  /// @return true when enabled; a disabled filter accepts every record.
  bool IsEnabled() const;
  /// @brief Enables the filter's conditions.
  void Enable();
  /// @brief Disables the filter: Apply() accepts every record.
  void Disable();
  /// @brief Tells whether a start bound is set.
  /// @return true after SetStartTime().
  bool IsStartTimeSet() const;
  /// @brief Tells whether an end bound is set.
  /// @return true after SetEndTime().
  bool IsEndTimeSet() const;
  /// @brief The accepted systems.
  /// @return The values given to AddSystem(), in order.
  const std::vector<std::string>& Systems() const;
  /// @brief The accepted components.
  /// @return The values given to AddComponent(), in order.
  const std::vector<std::string>& Components() const;
  /// @brief The text patterns.
  /// @return The values given to AddTextPattern(), in lower case.
  const std::vector<std::string>& Patterns() const;
  /// @brief The accepted process ids.
  /// @return The values given to AddProcessId(), in order.
  const std::vector<unsigned long>& Pids() const;
  /// @brief The accepted event types.
  /// @return The values given to AddEventType(), in order.
  const std::vector<QMAPI::FIREWALL_EVENT_TYPE>& Types() const;
  /// @brief The accepted message numbers.
  /// @return The values given to AddEventNumber(), in order.
  const std::vector<unsigned short>& Numbers() const;
  /// @brief The start bound.
  /// @return The value given to SetStartTime(); all zero when not set.
  const struct timeb& StartTime() const;
  /// @brief The end bound.
  /// @return The value given to SetEndTime(); all zero when not set.
  const struct timeb& EndTime() const;

  /// @brief Accepts records whose FirewallEvent::m_System is @p system.
  /// @param system A system name, compared whole and with case.
  void AddSystem(const std::string& system);
  /// @brief Accepts records whose FirewallEvent::m_Component is @p component.
  /// @param component A program name, compared whole and with case.
  void AddComponent(const std::string& component);
  /// @brief Accepts records whose FirewallEvent::m_ProcessId is @p pid.
  /// @param pid A process id on the firewall.
  void AddProcessId(unsigned long pid);
  /// @brief Accepts records whose FirewallEvent::m_Type is @p type.
  /// @param type An event type.
  void AddEventType(QMAPI::FIREWALL_EVENT_TYPE type);
  /// @brief Accepts records whose FirewallEvent::m_Number is @p number.
  /// @param number A message number.
  void AddEventNumber(unsigned short number);
  /// @brief Accepts records whose FirewallEvent::m_Text contains @p pattern,
  /// ignoring case.
  /// @param pattern A plain substring (no wildcards); an empty one matches
  /// every text.
  void AddTextPattern(const std::string& pattern);
  /// @brief Rejects records older than @p t.
  /// @param t The bound, inclusive to the millisecond; only @c time and
  /// @c millitm are compared.
  void SetStartTime(const struct timeb& t);
  /// @brief Rejects records newer than @p t.
  /// @param t The bound, inclusive to the millisecond; only @c time and
  /// @c millitm are compared.
  void SetEndTime(const struct timeb& t);

  /// @brief Tests a record against the filter.
  /// @param event The record.
  /// @return true when the filter is disabled or the record meets every
  /// condition that is set.
  bool Apply(const FirewallEvent& event) const;

 private:
  std::vector<std::string> m_Systems;
  std::vector<std::string> m_Components;
  std::vector<unsigned long> m_Pids;
  std::vector<QMAPI::FIREWALL_EVENT_TYPE> m_Types;
  std::vector<unsigned short> m_Numbers;
  std::vector<std::string> m_Patterns;
  struct timeb m_StartTime;
  struct timeb m_EndTime;
  bool m_bStartTimeSet;
  bool m_bEndTimeSet;
  bool m_bEnabled;
};

/// @brief The handler a monitored FirewallLog hands each new record to
/// (FirewallLog::SetEventHandler()).
///
/// Called on the reader's monitor thread, one record at a time, for each
/// record that passes the reader's filters.  The handler owns @c event and
/// must delete it.  It may call FirewallLog::SetEventHandler() (to change or
/// remove itself) and may destroy the reader.  The result is not used.
/// First argument: the record, allocated with new; second: the context
/// given to FirewallLog::SetEventHandler().
typedef bool (*FirewallEventHandler)(FirewallEvent* event, void* context);

/// @brief A reader of the firewall's log file, record by record in either
/// direction, with filters, and a monitor that follows the log as it grows.
///
/// The reader works through a connected FirewallAdmin.  It opens the log
/// file for each operation and closes it again (FirewallFile), so that the
/// firewall may append to the log or start a new one between calls and the
/// owner's other file operations can run in between; the reader notices a
/// new log file by the date of its start record and follows it from its
/// start.  Records are read in windows of up to 64.
///
/// @par Errors
/// Members set errno on failure.  The members that read the file raise
/// QVException when the owner's connection is found broken or not
/// responding (Open(), GetNext(), GetPrevious(), SetPosition(),
/// SetFilePosition(), GetLogCreationTime()); the monitor thread catches it,
/// writes one message to the diagnostic log and tries again every second.
///
/// @par Threads
/// A FirewallLog is used by one thread at a time.  While an event handler is
/// enabled the monitor thread reads the log: the caller reads it
/// (GetNext(), GetPrevious()) only after DisableEventHandler(), and cannot
/// reposition it.  The owner must outlive the reader.
class QMAPI_EXPORT FirewallLog {
 public:
  /// @brief Makes a closed reader that works through @p admin.
  /// @param admin The owner; must be connected by Open() and outlive the
  /// reader.
  explicit FirewallLog(const FirewallAdmin& admin);
  /// @brief Closes the reader, stops its monitor thread (waiting for it to
  /// end, unless called from the handler) and deletes the filter copies.
  virtual ~FirewallLog();
  FirewallLog(const FirewallLog&) = delete;             ///< Not copyable.
  FirewallLog& operator=(const FirewallLog&) = delete;  ///< Not copyable.

  /// @brief Opens a log file and positions the reader at its end.
  ///
  /// Reads the log's date and zone from its start record (the first line),
  /// or, when it has none, from the file's modification time.  After Open,
  /// GetPrevious() walks back from the end and GetNext() returns the records
  /// appended later; SetPosition(0) moves to the start.  Opening a reader
  /// that is open closes the earlier file first (its monitor stops, its
  /// filters stay).
  /// @param path The log file's path on the firewall.
  /// @return true when the log is open.
  /// @errno EINVAL: the owner is not connected.  ENODATA: the log is empty.
  /// EFAULT: the start record names no valid year or zone.  ENOLCK,
  /// ENOMEM.  The firewall's refusal (ENOENT, EACCES, ...).
  /// @throws QVException when the connection is broken or not responding.
  bool Open(const std::string& path);
  /// @brief Closes the reader: stops the monitor and deletes the filters
  /// (their handles become invalid).
  /// @return true; false with errno EBADF when the reader is not open.
  bool Close();
  /// @brief Reads the next record, forward, that passes every filter.
  /// @param event Receives a copy of the record.
  /// @return true when a record was read; false when no further record is
  /// there yet (the log may grow: call again later), when reading is
  /// disabled (EnableRead()), or on failure.
  /// @errno EBADF: not open.  ENOLCK, ENOMEM, the firewall's errno.
  /// @throws QVException when the connection is broken or not responding.
  bool GetNext(FirewallEvent& event);
  /// @brief Reads the previous record, backward, that passes every filter.
  /// @param event Receives a copy of the record.
  /// @return true when a record was read; false at the start of the log,
  /// when reading is disabled (EnableRead()), or on failure.
  /// @errno As GetNext().
  /// @throws QVException when the connection is broken or not responding.
  bool GetPrevious(FirewallEvent& event);
  /// @brief Tells whether the last read left records to read in its
  /// direction.  Sends no request.
  /// @return true before the first read after Open() or a repositioning;
  /// false with errno 0 when the last read reached the end of the file (or,
  /// reading backward, its start) and every record read from it was
  /// returned; false with errno EBADF when not open.
  bool MoreEvents() const;
  /// @brief Positions the reader before a line of the file.
  ///
  /// Lines are counted from 0 (the start record) by reading the file, except
  /// for lines whose position the reader remembers from an earlier call.
  /// @param line The line number; -1 for the end of the file.
  /// @return The line reached (@p line also when the file has fewer lines:
  /// the reader is then at its end); -2 for @p line -1; 0 on failure, with
  /// errno EINVAL while an event handler is enabled, EBADF when not open, or
  /// the firewall's errno.
  /// @throws QVException when the connection is broken or not responding.
  int SetPosition(int line);
  /// @brief Positions the reader at a byte offset of the file: at the
  /// record line that begins there, or else at the start of the next line.
  /// @param offset Bytes from the start of the file (a FirewallEvent::m_Offset).
  /// @return The new position in bytes; -1 on failure, with errno EINVAL
  /// while an event handler is enabled, ENOLCK when the firewall did not
  /// move to @p offset, or the firewall's errno; 0 with errno EBADF when not
  /// open.
  /// @throws QVException when the connection is broken or not responding.
  long SetFilePosition(long offset);
  /// @brief Adds a copy of @p filter: from now on only the records that
  /// every added (enabled) filter accepts are returned.
  ///
  /// The filters stay across Open() and go at Close().  Safe while the
  /// monitor runs.
  /// @param filter The filter; the reader keeps its own copy.
  /// @param handle Receives the handle of the copy, for DeleteFilter().
  /// @return true; false with errno ENOMEM.
  bool AddFilter(const FirewallEventFilter& filter, std::list<FirewallEventFilter*>::iterator& handle);
  /// @brief Removes and deletes the filter copy that @p handle refers to.
  ///
  /// A handle of a filter already removed (by Close(), say) must not be
  /// passed.  Safe while the monitor runs.
  /// @param handle A handle from AddFilter(); invalid afterwards.
  void DeleteFilter(std::list<FirewallEventFilter*>::iterator& handle);
  /// @brief Allows or stops reading: while stopped, GetNext() and
  /// GetPrevious() return false, and the monitor delivers nothing.
  /// @param enable true to allow reading.
  /// @return true; false (errno not set) when the reader is not open.
  bool EnableRead(bool enable);
  /// @brief The log's date, from its start record or the file's
  /// modification time.  Sends no request; all zero before Open().
  /// @param year Receives the year minus 1900 (as in struct tm).
  /// @param month Receives the month, 0 to 11.
  /// @param day Receives the day of the month, 1 to 31.
  /// @param zone Receives the log's time-zone offset in minutes.  From a
  /// start record it is the offset as written, east of UTC ("-0500" gives
  /// -300); for a log without one it is this machine's zone in minutes west
  /// of UTC (the convention of struct timeb), the opposite sign.
  void GetLogDate(int& year, int& month, int& day, int& zone) const;
  /// @brief Reads the log's start record again and returns the log's date.
  ///
  /// When the firewall has started a new log file since the last read, the
  /// reader moves to its start.
  /// @return Seconds since 1970 (the start record's date and time in this
  /// machine's time zone); -1 on failure, with errno EBADF when not open, or
  /// the firewall's errno.
  /// @throws QVException when the connection is broken or not responding.
  long GetLogCreationTime();

  /// @brief Starts following the log: a monitor thread reads forward from
  /// the reader's position and hands each new record that passes the
  /// filters to @p handler.
  ///
  /// The monitor looks for new records once a second when it has found
  /// none.  Only a file whose name ends in "logfile" (the firewall's current
  /// log) can be followed.  A handler already installed is replaced (its
  /// thread is stopped first, unless this is called from the handler, whose
  /// thread then goes on with the new handler).
  /// @param handler The handler; null stops the monitor (waiting for its
  /// thread to end) and returns true.
  /// @param context Passed to every call of @p handler.
  /// @return true when the monitor runs (or was stopped).
  /// @errno EBADF: the reader is not open, or the file's name does not end
  /// in "logfile".  ENOMEM or EAGAIN: no thread could be started (no
  /// handler is installed then, and the reader stays the caller's).  While
  /// another thread of the program holds a file open on the same
  /// connection, the monitor finds nothing new and looks again later.
  bool SetEventHandler(FirewallEventHandler handler, const void* context);
  /// @brief The monitor loop that the monitor thread runs; not for callers.
  ///
  /// Runs on the calling thread until the handler is removed or the reader
  /// closed.
  /// @return true when the loop ended; false with errno EINVAL when a loop
  /// already runs.
  bool Monitor();
  /// @brief Pauses the delivery of records, so that the caller can read the
  /// log itself; the monitor keeps its position.
  ///
  /// Sets errno to EINVAL, and changes nothing, when no monitor runs, it is
  /// already paused, or the reader is not open.
  void DisableEventHandler();
  /// @brief Resumes the delivery of records after DisableEventHandler(), at
  /// the first record not yet delivered (at the start of a new log file when
  /// the caller's reads found one).
  ///
  /// Sets errno to EINVAL, and changes nothing, when no monitor runs, it is
  /// not paused, or the reader is not open.
  void EnableEventHandler();

 private:
  void TerminateMonitorThread();
  bool Read(FirewallEvent& event, bool forward);
  bool Refresh(bool forward);
  bool AnalyseStartRecord();
  void EmptyCache();
  void CloseFile(bool dropFilters);
  bool OnMonitorThread() const;

  int m_CacheLimit;
  std::list<FirewallEvent*> m_Cache;
  std::list<FirewallEvent*>::iterator m_Cursor;
  std::list<FirewallEventFilter*> m_Filters;
  FirewallEventHandler m_Handler;
  void* m_HandlerContext;
  std::map<int, long> m_Positions;
  FirewallAdmin* m_Admin;
  FirewallFile* m_File;
  unsigned long m_MonitorThread;
  std::string m_FileName;
  std::string m_Mode;
  short m_TimeZone;
  long m_WindowStart;
  long m_WindowEnd;
  long m_SavedStart;
  long m_SavedEnd;
  struct tm m_LogDate;
  struct tm m_SavedLogDate;  // log date when the handler was disabled
  // Read by the monitor thread and the caller's threads alike.
  std::atomic<bool> m_bMonitoring;
  std::atomic<bool> m_bHandlerEnabled;
  bool m_bReadStarted;
  std::atomic<bool> m_bOpen;
  bool m_bAtBof;
  bool m_bAtEof;
  bool m_bReadEnabled;
  mutable QVMutex m_Mutex;
};
