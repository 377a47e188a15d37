// What the shell completion of qmc asks qmc itself, so that it knows every
// command and option that this qmc knows, reads the profile as qmc reads
// it, and lists remote paths with qmc's own connection code.
//
//   qmc --complete INDEX WORD...
//
// WORD... are the words after the program's name, INDEX (from 0) the one
// being completed.  The answer on standard output is a kind on the first
// line, then the candidates for the kind, one a line, unquoted:
//   words   commands, options, profile names or option values
//   files   none: the shell completes local file names
//   remote  remote paths (a directory with a trailing "/")
//   none    nothing to offer
// Remote paths are listed only when a password is at hand without a prompt
// (--password-file, the profile's password file, QMC_PASSWORD), within a
// few seconds at most; nothing is ever printed on standard error.
#pragma once

#include <string>
#include <vector>

int complete_words(const std::vector<std::string>& args);
