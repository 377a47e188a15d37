// Reports go to the Windows event log, under an event source named after
// the ident.  The source is registered for each report and released after
// it: reports are rare (problems of the diagnostic log itself), and no
// handle is left to the unload of the library.
#include "support/platform/syslog.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "support/platform/win/widen.h"

void plat_event_report_target(const char*) {}

void plat_event_report(const char* ident, int priority, const char* text) {
  int saved = errno;
  DWORD saved_error = GetLastError();
  std::wstring source = widen(ident && *ident ? ident : "qmc");
  std::wstring message = widen(text ? text : "");
  // The caller's texts end with a newline that the event viewer does not want.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
    message.pop_back();
  WORD type = priority <= 3   ? EVENTLOG_ERROR_TYPE
              : priority <= 5 ? EVENTLOG_WARNING_TYPE
                              : EVENTLOG_INFORMATION_TYPE;
  HANDLE log = source.empty() ? nullptr : RegisterEventSourceW(nullptr, source.c_str());
  if (log) {
    const wchar_t* strings[1] = {message.c_str()};
    ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
  SetLastError(saved_error);
  errno = saved;
}
