// FirewallEvent, FirewallEventFilter and the classification of message
// numbers into event types.
#include "api/log_event.h"

#include <algorithm>
#include <cctype>

#include "qmapi/qmlog.h"

namespace {

// One row of kTypeTable; both bounds are inclusive.
struct TypeRange {
  QMAPI::FIREWALL_EVENT_TYPE type;
  int low;
  int high;
};

// The hundreds of a message number give its severity class; the end row
// (low and high -1) closes the table.
const TypeRange kTypeTable[] = {
    {QMAPI::FIREWALL_EVENT_INFORMATION, 100, 199}, {QMAPI::FIREWALL_EVENT_NOTICE, 200, 299},
    {QMAPI::FIREWALL_EVENT_WARNING, 300, 399},     {QMAPI::FIREWALL_EVENT_ERROR, 400, 499},
    {QMAPI::FIREWALL_EVENT_ALERT, 500, 599},       {QMAPI::FIREWALL_EVENT_CRITICAL, 600, 699},
    {QMAPI::FIREWALL_EVENT_EMERGENCY, 700, 799},   {QMAPI::FIREWALL_EVENT_UNKNOWN, -1, -1},
};

// Each byte is cast to unsigned char before tolower, which must not be given a negative char
// value.
std::string LowerCase(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Linear search; the filter lists are expected to be short.
template <typename T>
bool Holds(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Clears all four timeb fields, so a default-constructed time compares equal to the epoch.
void ZeroTime(struct timeb& t) {
  t.time = 0;
  t.millitm = 0;
  t.timezone = 0;
  t.dstflag = 0;
}

}  // namespace

// The loop stops at the sentinel row, so its type is returned only through the initial value; 350
// gives FIREWALL_EVENT_WARNING, while 0 or 99 give FIREWALL_EVENT_UNKNOWN.
QMAPI::FIREWALL_EVENT_TYPE log_classify_number(int number) {
  QMAPI::FIREWALL_EVENT_TYPE type = QMAPI::FIREWALL_EVENT_UNKNOWN;
  for (const TypeRange* row = kTypeTable; row->low != -1 || row->high != -1; ++row) {
    if (number >= row->low && number <= row->high) {
      type = row->type;
      break;
    }
  }
  return type;
}

FirewallEvent::FirewallEvent()
    : m_ProcessId(0), m_Number(0), m_Type(QMAPI::FIREWALL_EVENT_UNKNOWN), m_Length(0),
      m_Offset(0) {
  ZeroTime(m_Time);
}

FirewallEvent::FirewallEvent(const FirewallEvent& other) = default;
FirewallEvent& FirewallEvent::operator=(const FirewallEvent& other) = default;
FirewallEvent::~FirewallEvent() = default;

// A new filter is enabled but has no criteria and no time bounds, so Apply passes every event
// until something is added.
FirewallEventFilter::FirewallEventFilter()
    : m_bStartTimeSet(false), m_bEndTimeSet(false), m_bEnabled(true) {
  ZeroTime(m_StartTime);
  ZeroTime(m_EndTime);
}

FirewallEventFilter::FirewallEventFilter(const FirewallEventFilter& other) = default;
FirewallEventFilter& FirewallEventFilter::operator=(const FirewallEventFilter& other) = default;
FirewallEventFilter::~FirewallEventFilter() = default;

bool FirewallEventFilter::IsEnabled() const { return m_bEnabled; }
void FirewallEventFilter::Enable() { m_bEnabled = true; }
void FirewallEventFilter::Disable() { m_bEnabled = false; }
bool FirewallEventFilter::IsStartTimeSet() const { return m_bStartTimeSet; }
bool FirewallEventFilter::IsEndTimeSet() const { return m_bEndTimeSet; }
const std::vector<std::string>& FirewallEventFilter::Systems() const { return m_Systems; }
const std::vector<std::string>& FirewallEventFilter::Components() const { return m_Components; }
const std::vector<std::string>& FirewallEventFilter::Patterns() const { return m_Patterns; }
const std::vector<unsigned long>& FirewallEventFilter::Pids() const { return m_Pids; }
const std::vector<QMAPI::FIREWALL_EVENT_TYPE>& FirewallEventFilter::Types() const {
  return m_Types;
}
const std::vector<unsigned short>& FirewallEventFilter::Numbers() const { return m_Numbers; }
const struct timeb& FirewallEventFilter::StartTime() const { return m_StartTime; }
const struct timeb& FirewallEventFilter::EndTime() const { return m_EndTime; }

// Duplicates are kept; they only lengthen the search in Apply.
void FirewallEventFilter::AddSystem(const std::string& system) { m_Systems.push_back(system); }
void FirewallEventFilter::AddComponent(const std::string& component) {
  m_Components.push_back(component);
}
void FirewallEventFilter::AddProcessId(unsigned long pid) { m_Pids.push_back(pid); }
void FirewallEventFilter::AddEventType(QMAPI::FIREWALL_EVENT_TYPE type) {
  m_Types.push_back(type);
}
void FirewallEventFilter::AddEventNumber(unsigned short number) { m_Numbers.push_back(number); }
// Patterns are stored lower-cased, so Apply needs to lower only the event text, once per call, for
// a case-insensitive match.
void FirewallEventFilter::AddTextPattern(const std::string& pattern) {
  m_Patterns.push_back(LowerCase(pattern));
}

// The flag stays set after this; a later call only replaces the bound.
void FirewallEventFilter::SetStartTime(const struct timeb& t) {
  m_StartTime = t;
  m_bStartTimeSet = true;
}

void FirewallEventFilter::SetEndTime(const struct timeb& t) {
  m_EndTime = t;
  m_bEndTimeSet = true;
}

// Every criterion that is set must hold, while inside one list any single value is enough, and an
// empty list restricts nothing.
bool FirewallEventFilter::Apply(const FirewallEvent& event) const {
  if (!m_bEnabled) return true;
  // Both bounds are inclusive to the millisecond; the zone fields take no
  // part, since every event of one log carries the same zone.
  const struct timeb& t = event.m_Time;
  // With the start at 100 s 500 ms, an event at 100 s 499 ms is rejected and one at 100 s 500 ms
  // passes.
  if (m_bStartTimeSet && (t.time < m_StartTime.time ||
                          (t.time == m_StartTime.time && t.millitm < m_StartTime.millitm)))
    return false;
  if (m_bEndTimeSet &&
      (t.time > m_EndTime.time || (t.time == m_EndTime.time && t.millitm > m_EndTime.millitm)))
    return false;
  if (!m_Systems.empty() && !Holds(m_Systems, event.m_System)) return false;
  if (!m_Components.empty() && !Holds(m_Components, event.m_Component)) return false;
  if (!m_Pids.empty() && !Holds(m_Pids, event.m_ProcessId)) return false;
  if (!m_Types.empty() && !Holds(m_Types, event.m_Type)) return false;
  if (!m_Numbers.empty() && !Holds(m_Numbers, event.m_Number)) return false;
  // With no patterns, an event that passed every earlier check is accepted.
  if (m_Patterns.empty()) return true;
  const std::string text = LowerCase(event.m_Text);
  // A pattern matches as a substring anywhere in the text; the first pattern found is enough.
  for (const std::string& pattern : m_Patterns)
    if (text.find(pattern) != std::string::npos) return true;
  return false;
}
