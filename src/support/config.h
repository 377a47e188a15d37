// Configuration variables: lines of "name = value" in the product's
// "config.cf" (through a process-wide cache reloaded when the file changes)
// and in other files of the same format (read directly).
#pragma once

#include <cstddef>
#include <string>

// Looks a variable up in the file at `path`.  Copies its value into `dest`
// (at most size - 1 bytes and a terminating zero) and returns its length.
// Returns -1 when the variable is missing, when the value does not fit
// (errno ENOMEM) or when the file reports a read error (errno EINVAL).
// The cache serves exactly the lookups of "config.cf" made while the cache
// is not being loaded.
int config_lookup(const char* path, const char* name, char* dest, size_t size);

// Typed lookups in "config.cf".  A missing variable gives the default
// silently; a malformed one gives the default and a "343" warning.
int config_int(const char* name, int dflt);
bool config_bool(const char* name, bool dflt);
// Copies the value, or the default cut to size - 1, or "" without a default.
char* config_text(const char* name, const char* dflt, char* dest, size_t size);

// Forgets the cache and its change stamp, so that the next lookup reloads
// "config.cf" at once.  For tests, which cannot wait for the 15-second check.
void config_cache_drop();
// Makes the next cached lookup run the change check of "config.cf" now
// instead of up to 15 seconds later; the cache itself is kept.  For tests.
void config_cache_expire_check();

// Whether a name on a conditional line ("{" line) names this machine:
// "localhost", the host name (without regard to case) or a dotted address of
// one of its interfaces.
bool config_names_this_machine(const char* name);

// The pieces of a configuration line, as plain functions over one line.
//
// Setting line: [blanks] name [blanks] "=" [blanks] value [blanks]; a line
// whose first non-blank is "#" is a comment.  Cuts the line in place; false
// for comments and lines without "=".
bool config_split_setting(char* line, char** name, char** value);
// A value in double quotes loses them, and its backslash escapes are
// replaced: octal digits give that byte, \a \b \n \r their control
// characters, any other character itself.  Other values come back as given.
std::string config_unquote(const char* value);
// Conditional line: "{" and names separated by blanks, commas or "}", each
// optionally negated with "!".  The names are examined in order until one
// names this machine (as the predicate says); that name decides (used
// unless it carries "!").  Without such a name the lines after it are used
// only when the last name carries "!"; a line without names skips them.
bool config_conditional_applies(const char* line, bool (*names_this_machine)(const char*));
// An integer value: optional "-", then "0x" hexadecimal, "0" octal or
// decimal digits, up to the end or a blank; at most 32 bits, wrapping into
// int as the unsigned value.  "" reads as 0.  0, or -1 when malformed.
int config_parse_int(const char* value, int& out);
// A boolean value by its first letters: 0 D F N "OF" false, 1 E T Y "ON"
// true.  0, or -1 when unrecognised.
int config_parse_bool(const char* value, bool& out);
