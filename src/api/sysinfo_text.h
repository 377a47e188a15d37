// The texts the firewall describes itself with, read by plain functions:
// the description reply, the Windows directory echoed on Windows NT, the
// version line, and the clock offset taken from a file time.  No input or
// output: FirewallAdmin::ReadFirewallInfo moves the bytes.
#pragma once

#include <string>

class FirewallSystemInfo;

// A reply's bytes as text: up to the first zero byte, if any.
std::string info_reply_text(const char* area, int count);

// Text up to the first c, or all of it.
std::string info_cut_at(const std::string& text, char c);

// Description reply: blank-separated words
//   install-dir config-dir path3 path4
// into m_InstallDir, m_ConfigDir, m_Path3, m_Path4 (missing words leave
// their members); an install dir "/C=/dir" becomes "C:/dir".
void info_apply_description(const std::string& text, FirewallSystemInfo& info);

// First line of "echo %systemroot%" on Windows NT: the directory up to the
// first blank, carriage return or line end, backslashes made slashes, with
// "/system32/drivers/etc" appended.
std::string info_etc_dir_from_echo(const std::string& line);

// Version line: blank-separated words, the first that contains ":" is the
// version word (a letter, major "." minor ["." patch], then ":"); of the
// words after it, the first with "-" names the model before its "-", and
// the model table gives the class (class 4: an appliance, which may be
// halted and rebooted).  Sets m_ModelClass (5 when no model is known),
// m_bHaltAllowed, m_bRebootAllowed, the version numbers and for an
// appliance m_SystemType.  Returns 0, or -1 with errno EFAULT when the line
// has words but none with ":".
int info_apply_version_line(const std::string& line, FirewallSystemInfo& info);

// The local clock minus the firewall's, from a file time the firewall just
// wrote: 0 when the file time is 0, negative or beyond year 9999 (no clock
// reads so), instead of an overflowing subtraction.
long info_time_offset(long now, long modified);
