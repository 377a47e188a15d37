// Quoting of paths and texts for the command lines the administration object
// runs on a firewall.  Every word that comes from a caller or from the
// firewall is quoted so that the firewall's command interpreter sees it as
// one argument and nothing inside it (blanks, ";", "$(...)", "&", "|") can
// run anything else.
//
// A Unix firewall runs commands through a POSIX shell: a word is put in
// single quotes, and a single quote inside it becomes '\''.
//
// A Windows NT firewall runs them through its command interpreter, whose
// double quotes keep blanks and the operators & | < > ^ ( ) literal but
// cannot protect a double quote, a "%" (variables expand inside quotes) or a
// line break.  A word holding one of those cannot be quoted there: the
// functions refuse it with EINVAL.  A zero byte cannot be sent in either
// form and is refused the same way.
#pragma once

#include <string>

namespace shell_quote {

// Appends `word` to `out` as one quoted argument.  false with errno EINVAL
// when the word cannot be quoted for the system.
bool append_word(std::string& out, const std::string& word, bool windows_nt);

// As append_word, for a path handed to one of the Unix-style command words
// ("rm", "cp", "mv", "touch", "mkdir", "rmdir", "ls"): a path that begins
// with "-" is prefixed with "./" so that the command cannot take it for an
// option.
bool append_path(std::string& out, const std::string& path, bool windows_nt);

// As append_path, for a file-name pattern: the wildcards "*" and "?" and
// simple bracket expressions such as "[0-9]" keep their meaning, everything
// else is literal.  On Windows NT the wildcards keep working inside double
// quotes, so the pattern is quoted whole.
bool append_pattern(std::string& out, const std::string& pattern, bool windows_nt);

}  // namespace shell_quote
