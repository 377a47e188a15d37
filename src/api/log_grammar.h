// The two line grammars of the firewall's log: the record line (date and
// time, system, component with process id, numbered message) and the start
// record that opens every log file and names the log's time zone and year.
// Plain functions over one line; they never touch a file.
#pragma once

#include <ctime>
#include <string>

class FirewallEvent;

// Month 0..11 of a three-letter English month name, -1 for anything else.
int log_month_index(const std::string& token);

// True when the line's first three bytes are a month name: the cheap test of
// whether a record line begins at some offset.
bool log_line_starts_with_month(const std::string& line);

// True when the line is a start record ("108 starting new log file" in it).
bool log_is_start_record(const std::string& line);

// Converts a record line into event: m_System, m_Component, m_ProcessId,
// m_Number, m_Type, m_Text and m_Time (seconds by mktime of the line's local
// date in the log's year, years since 1900; milliseconds; timezone = zone).
// m_Length, m_Offset, m_Reserved and m_Time.dstflag are left as they are.
// A sixth field that is not a number gives number 0, type unknown and as text
// everything after the component.  Returns 0, or -1 with errno EINVAL when the
// line is not a record (no month name first, a field missing, mktime fails);
// the event may then be partly filled.
int log_parse_record(const std::string& line, int log_year, short zone, FirewallEvent& event);

// Analyses a start record: date becomes the line's leading date with the
// year and zone it names (tm_isdst -1), zone the offset in minutes of its
// signed hours-and-minutes token.  Returns 0, or -1 with errno EFAULT when a
// comma the grammar needs is missing, the year is not within 0..9999 or the
// zone is a day or more away; date and zone are then unchanged.
int log_analyse_start_record(const std::string& line, struct tm& date, short& zone);
