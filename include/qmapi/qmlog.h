// Log access: FirewallEvent (one parsed record of the firewall's log),
// FirewallEventFilter (a predicate over events) and FirewallLog (a reader
// that walks the log in either direction and can follow it as it grows).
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

enum FIREWALL_EVENT_TYPE {
  FIREWALL_EVENT_INFORMATION = 0,  // 100..199
  FIREWALL_EVENT_NOTICE = 1,       // 200..299
  FIREWALL_EVENT_WARNING = 2,      // 300..399
  FIREWALL_EVENT_ERROR = 3,        // 400..499
  FIREWALL_EVENT_ALERT = 4,        // 500..599
  FIREWALL_EVENT_CRITICAL = 5,     // 600..699
  FIREWALL_EVENT_EMERGENCY = 6,    // 700..799
  FIREWALL_EVENT_UNKNOWN = 7,      // any other number
};

}  // namespace QMAPI

class QMAPI_EXPORT FirewallEvent {
 public:
  FirewallEvent();
  FirewallEvent(const FirewallEvent& other);
  FirewallEvent& operator=(const FirewallEvent& other);
  virtual ~FirewallEvent();

  std::string m_System;
  std::string m_Component;
  unsigned long m_ProcessId;
  unsigned short m_Number;
  struct timeb m_Time;
  QMAPI::FIREWALL_EVENT_TYPE m_Type;
  std::string m_Reserved;
  long m_Length;
  long m_Offset;
  std::string m_Text;
};

class QMAPI_EXPORT FirewallEventFilter {
 public:
  FirewallEventFilter();
  FirewallEventFilter(const FirewallEventFilter& other);
  FirewallEventFilter& operator=(const FirewallEventFilter& other);
  virtual ~FirewallEventFilter();

  bool IsEnabled() const;
  void Enable();
  void Disable();
  bool IsStartTimeSet() const;
  bool IsEndTimeSet() const;
  const std::vector<std::string>& Systems() const;
  const std::vector<std::string>& Components() const;
  const std::vector<std::string>& Patterns() const;
  const std::vector<unsigned long>& Pids() const;
  const std::vector<QMAPI::FIREWALL_EVENT_TYPE>& Types() const;
  const std::vector<unsigned short>& Numbers() const;
  const struct timeb& StartTime() const;
  const struct timeb& EndTime() const;

  void AddSystem(const std::string& system);
  void AddComponent(const std::string& component);
  void AddProcessId(unsigned long pid);
  void AddEventType(QMAPI::FIREWALL_EVENT_TYPE type);
  void AddEventNumber(unsigned short number);
  void AddTextPattern(const std::string& pattern);
  void SetStartTime(const struct timeb& t);
  void SetEndTime(const struct timeb& t);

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

// Receives each new record while a FirewallLog is monitored; takes ownership
// of the event.  The result is not used.
typedef bool (*FirewallEventHandler)(FirewallEvent* event, void* context);

class QMAPI_EXPORT FirewallLog {
 public:
  explicit FirewallLog(const FirewallAdmin& admin);
  virtual ~FirewallLog();
  FirewallLog(const FirewallLog&) = delete;
  FirewallLog& operator=(const FirewallLog&) = delete;

  bool Open(const std::string& path);
  bool Close();
  bool GetNext(FirewallEvent& event);
  bool GetPrevious(FirewallEvent& event);
  bool MoreEvents() const;
  int SetPosition(int line);
  long SetFilePosition(long offset);
  bool AddFilter(const FirewallEventFilter& filter, std::list<FirewallEventFilter*>::iterator& handle);
  void DeleteFilter(std::list<FirewallEventFilter*>::iterator& handle);
  bool EnableRead(bool enable);
  void GetLogDate(int& year, int& month, int& day, int& zone) const;
  long GetLogCreationTime();

  // Monitoring.
  bool SetEventHandler(FirewallEventHandler handler, const void* context);
  bool Monitor();
  void DisableEventHandler();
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
