// Events, filters and the classification of message numbers.
#include <gtest/gtest.h>

#include "api/log_event.h"
#include "qmapi/qmlog.h"

namespace {

using QMAPI::FIREWALL_EVENT_TYPE;

// Derives m_Type from the number through log_classify_number, so 301 gives FIREWALL_EVENT_WARNING.
// m_Length, m_Offset and the timeb zone fields keep their defaults.
FirewallEvent MakeEvent(const char* system, const char* component, unsigned long pid,
                        unsigned short number, time_t t, unsigned short ms, const char* text) {
  FirewallEvent e;
  e.m_System = system;
  e.m_Component = component;
  e.m_ProcessId = pid;
  e.m_Number = number;
  e.m_Type = log_classify_number(number);
  e.m_Time.time = t;
  e.m_Time.millitm = ms;
  e.m_Text = text;
  return e;
}

// Zero-initialises the whole timeb, so timezone and dstflag are 0 unless a caller sets them.
struct timeb At(time_t t, unsigned short ms) {
  struct timeb b = {};
  b.time = t;
  b.millitm = ms;
  return b;
}

// Classes are bands of one hundred, from 100..199 information up to 700..799 emergency; 450 lies
// in 400..499, so it is an error. Anything below 100, from 800 up, negative or past the unsigned
// short range like 65636 is unknown.
TEST(LogClassify, BoundsOfEveryClass) {
  struct {
    int number;
    FIREWALL_EVENT_TYPE type;
  } cases[] = {
      {-1, QMAPI::FIREWALL_EVENT_UNKNOWN},   {0, QMAPI::FIREWALL_EVENT_UNKNOWN},
      {99, QMAPI::FIREWALL_EVENT_UNKNOWN},   {100, QMAPI::FIREWALL_EVENT_INFORMATION},
      {199, QMAPI::FIREWALL_EVENT_INFORMATION}, {200, QMAPI::FIREWALL_EVENT_NOTICE},
      {299, QMAPI::FIREWALL_EVENT_NOTICE},   {300, QMAPI::FIREWALL_EVENT_WARNING},
      {399, QMAPI::FIREWALL_EVENT_WARNING},  {400, QMAPI::FIREWALL_EVENT_ERROR},
      {499, QMAPI::FIREWALL_EVENT_ERROR},    {500, QMAPI::FIREWALL_EVENT_ALERT},
      {599, QMAPI::FIREWALL_EVENT_ALERT},    {600, QMAPI::FIREWALL_EVENT_CRITICAL},
      {699, QMAPI::FIREWALL_EVENT_CRITICAL}, {700, QMAPI::FIREWALL_EVENT_EMERGENCY},
      {799, QMAPI::FIREWALL_EVENT_EMERGENCY}, {800, QMAPI::FIREWALL_EVENT_UNKNOWN},
      {65636, QMAPI::FIREWALL_EVENT_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(log_classify_number(c.number), c.type) << c.number;
}

// A default event is empty and zero with the unknown type. The copies below then check that both
// copy construction and assignment carry every field.
TEST(LogEvent, DefaultAndCopies) {
  FirewallEvent e;
  EXPECT_TRUE(e.m_System.empty() && e.m_Component.empty() && e.m_Text.empty() &&
              e.m_Reserved.empty());
  EXPECT_EQ(e.m_ProcessId, 0u);
  EXPECT_EQ(e.m_Number, 0);
  EXPECT_EQ(e.m_Time.time, 0);
  EXPECT_EQ(e.m_Time.millitm, 0);
  EXPECT_EQ(e.m_Time.timezone, 0);
  EXPECT_EQ(e.m_Time.dstflag, 0);
  EXPECT_EQ(e.m_Type, QMAPI::FIREWALL_EVENT_UNKNOWN);

  FirewallEvent a = MakeEvent("fw", "gated", 7, 301, 1000, 5, "text\n");
  // timezone, m_Length and m_Offset are set by hand because MakeEvent does not touch them, so the
  // copies are checked on them too.
  a.m_Time.timezone = -300;
  a.m_Length = 40;
  a.m_Offset = 1234;
  FirewallEvent b(a), c;
  c = a;
  for (const FirewallEvent* x : {&b, &c}) {
    EXPECT_EQ(x->m_System, "fw");
    EXPECT_EQ(x->m_Component, "gated");
    EXPECT_EQ(x->m_ProcessId, 7u);
    EXPECT_EQ(x->m_Number, 301);
    EXPECT_EQ(x->m_Type, QMAPI::FIREWALL_EVENT_WARNING);
    EXPECT_EQ(x->m_Time.time, 1000);
    EXPECT_EQ(x->m_Time.millitm, 5);
    EXPECT_EQ(x->m_Time.timezone, -300);
    EXPECT_EQ(x->m_Length, 40);
    EXPECT_EQ(x->m_Offset, 1234);
    EXPECT_EQ(x->m_Text, "text\n");
  }
}

// A default filter is enabled and has no conditions, so it accepts even an unknown-type event at a
// negative time.
TEST(LogFilter, DefaultAcceptsAllAndDisabledIgnoresConditions) {
  FirewallEventFilter f;
  EXPECT_TRUE(f.IsEnabled());
  EXPECT_FALSE(f.IsStartTimeSet());
  EXPECT_FALSE(f.IsEndTimeSet());
  EXPECT_TRUE(f.Systems().empty() && f.Components().empty() && f.Patterns().empty() &&
              f.Pids().empty() && f.Types().empty() && f.Numbers().empty());
  EXPECT_EQ(f.StartTime().time, 0);
  EXPECT_EQ(f.EndTime().millitm, 0);
  FirewallEvent e = MakeEvent("fw", "x", 1, 999, -5, 0, "");
  EXPECT_TRUE(f.Apply(e));

  f.AddSystem("other");
  f.AddTextPattern("absent");
  f.SetStartTime(At(100, 0));
  // One unmet condition is enough to reject: the system "other" does not match "fw", and the start
  // bound 100 lies after -5.
  EXPECT_FALSE(f.Apply(e));
  // Disabling makes Apply accept without clearing the conditions; Enable brings the same rejection
  // back.
  f.Disable();
  EXPECT_FALSE(f.IsEnabled());
  EXPECT_TRUE(f.Apply(e));
  f.Enable();
  EXPECT_FALSE(f.Apply(e));
}

// Bounds compare seconds first, then milliseconds, and both ends are inclusive. 1000.249 falls
// before the start 1000.250 and 2000.501 after the end 2000.500, while 1000.999 and 2000.000 lie
// inside.
TEST(LogFilter, TimeBoundsAreInclusiveToTheMillisecond) {
  FirewallEventFilter f;
  struct timeb start = At(1000, 250), end = At(2000, 500);
  start.timezone = 120;  // zones take no part
  end.dstflag = 1;
  f.SetStartTime(start);
  f.SetEndTime(end);
  EXPECT_TRUE(f.IsStartTimeSet());
  EXPECT_TRUE(f.IsEndTimeSet());
  // The zone fields are stored as given, even though the comparison ignores them.
  EXPECT_EQ(f.StartTime().timezone, 120);
  EXPECT_EQ(f.EndTime().dstflag, 1);
  struct {
    time_t t;
    unsigned short ms;
    bool accepted;
  } cases[] = {
      {1000, 250, true}, {1000, 249, false}, {999, 999, false}, {1000, 999, true},
      {1500, 0, true},   {2000, 0, true},    {2000, 500, true}, {2000, 501, false},
      {2001, 0, false},  {-1, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.Apply(MakeEvent("s", "c", 0, 100, c.t, c.ms, "")), c.accepted)
        << c.t << "." << c.ms;

  // Signed comparison: a negative start bound lets early times in.
  FirewallEventFilter g;
  g.SetStartTime(At(-10, 0));
  EXPECT_TRUE(g.Apply(MakeEvent("s", "c", 0, 100, -10, 0, "")));
  EXPECT_FALSE(g.Apply(MakeEvent("s", "c", 0, 100, -11, 999, "")));
}

// Entries within one list are alternatives, while every non-empty list must be met. System fw2
// with number 100 fails once 301 is required.
TEST(LogFilter, ListsCombineByAndEntriesByOr) {
  FirewallEventFilter names;
  names.AddSystem("FW1");
  names.AddSystem("fw2");
  EXPECT_FALSE(names.Apply(MakeEvent("fw1", "c", 0, 100, 0, 0, "")));  // case counts
  EXPECT_TRUE(names.Apply(MakeEvent("FW1", "c", 0, 100, 0, 0, "")));
  EXPECT_TRUE(names.Apply(MakeEvent("fw2", "c", 0, 100, 0, 0, "")));
  EXPECT_FALSE(names.Apply(MakeEvent("fw2x", "c", 0, 100, 0, 0, "")));  // whole string
  names.AddEventNumber(301);
  EXPECT_FALSE(names.Apply(MakeEvent("fw2", "c", 0, 100, 0, 0, "")));
  EXPECT_TRUE(names.Apply(MakeEvent("fw2", "c", 0, 301, 0, 0, "")));
  EXPECT_FALSE(names.Apply(MakeEvent("fw3", "c", 0, 301, 0, 0, "")));

  FirewallEventFilter comp;
  comp.AddComponent("Gated");
  EXPECT_TRUE(comp.Apply(MakeEvent("s", "Gated", 0, 100, 0, 0, "")));
  EXPECT_FALSE(comp.Apply(MakeEvent("s", "gated", 0, 100, 0, 0, "")));

  FirewallEventFilter pids;
  // Adding the same id twice keeps both entries.
  pids.AddProcessId(42);
  pids.AddProcessId(42);
  ASSERT_EQ(pids.Pids().size(), 2u);
  EXPECT_EQ(pids.Pids()[1], 42u);
  EXPECT_TRUE(pids.Apply(MakeEvent("s", "c", 42, 100, 0, 0, "")));
  EXPECT_FALSE(pids.Apply(MakeEvent("s", "c", 43, 100, 0, 0, "")));

  // The unknown type selects numbers outside 100..799, including 0 and the largest unsigned short,
  // 65535.
  FirewallEventFilter unknown;
  unknown.AddEventType(QMAPI::FIREWALL_EVENT_UNKNOWN);
  for (unsigned short n : {0, 99, 800, 65535})
    EXPECT_TRUE(unknown.Apply(MakeEvent("s", "c", 0, n, 0, 0, ""))) << n;
  for (unsigned short n : {100, 450, 799})
    EXPECT_FALSE(unknown.Apply(MakeEvent("s", "c", 0, n, 0, 0, ""))) << n;

  FirewallEventFilter types;
  types.AddEventType(QMAPI::FIREWALL_EVENT_ERROR);
  types.AddEventType(QMAPI::FIREWALL_EVENT_ALERT);
  // 599 is an alert and passes; 399 is a warning, which is in neither listed type.
  EXPECT_TRUE(types.Apply(MakeEvent("s", "c", 0, 599, 0, 0, "")));
  EXPECT_FALSE(types.Apply(MakeEvent("s", "c", 0, 399, 0, 0, "")));
}

// Patterns are lowered when added and match anywhere in the text regardless of case. The doubled
// blank in "denied  packet" breaks the match.
TEST(LogFilter, TextPatternsIgnoreCase) {
  FirewallEventFilter f;
  f.AddTextPattern("Denied PACKET");
  ASSERT_EQ(f.Patterns().size(), 1u);
  EXPECT_EQ(f.Patterns()[0], "denied packet");
  for (const char* text : {"denied packet from 10.0.0.1\n", "DENIED PACKET", "a Denied Packet!"})
    EXPECT_TRUE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, text))) << text;
  EXPECT_FALSE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, "denied  packet")));
  // Several patterns are alternatives. Empty text matches none of them until the empty pattern is
  // added, which matches any text.
  f.AddTextPattern("LOGIN");
  EXPECT_TRUE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, "user login ok")));
  EXPECT_FALSE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, "")));
  f.AddTextPattern("");
  EXPECT_TRUE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, "")));
  EXPECT_TRUE(f.Apply(MakeEvent("s", "c", 0, 100, 0, 0, "anything")));
}

// Copies hold their own lists and flags: changes made to a afterwards reach neither b nor c. The
// stored pattern is already lowercase.
TEST(LogFilter, CopiesAreIndependent) {
  FirewallEventFilter a;
  a.AddSystem("fw");
  a.AddTextPattern("X");
  a.SetEndTime(At(5, 6));
  a.Disable();
  FirewallEventFilter b(a), c;
  c = a;
  a.AddSystem("other");
  a.Enable();
  for (const FirewallEventFilter* x : {&b, &c}) {
    EXPECT_EQ(x->Systems(), std::vector<std::string>{"fw"});
    EXPECT_EQ(x->Patterns(), std::vector<std::string>{"x"});
    EXPECT_TRUE(x->IsEndTimeSet());
    EXPECT_EQ(x->EndTime().millitm, 6);
    EXPECT_FALSE(x->IsEnabled());
  }
}

}  // namespace
