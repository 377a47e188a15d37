// Writing manual pages in the man macros from the same texts that the
// tools' --help prints, so that a page and the help cannot drift apart.
//
// Help texts are plain: paragraphs of lines, a blank line between
// paragraphs, and lines indented by two spaces for literal material such as
// examples.  The functions here turn that into man-macro source that renders
// without warnings.
#pragma once

#include <string>

namespace roff {

// Text made safe for one input line: backslashes, leading control
// characters, option dashes (as \-), and one sentence per line.
std::string text(const std::string& plain);

// A help text (see above) as .PP paragraphs and .nf/.fi literal blocks.
std::string paragraphs(const std::string& help);

// ".TH NAME SECTION DATE SOURCE MANUAL" with the fields quoted.
std::string title(const std::string& name, int section, const std::string& date,
                  const std::string& source, const std::string& manual);

// ".SH NAME" and ".SS NAME".
std::string section(const std::string& name);
std::string subsection(const std::string& name);

// A tagged paragraph: `tag` (already in roff, for instance from option())
// on its own line, `help` (plain) indented below it.
std::string tagged(const std::string& tag, const std::string& help);

// "\fB\-x\fR, \fB\-\-long\fR \fIVALUE\fR" for an option; short_name 0 when
// there is none, value nullptr for a flag.
std::string option(const char* long_name, char short_name, const char* value);

// Wraps plain text to lines of at most `width` characters, every line after
// the first indented by `indent` spaces; for the --help output that the pages
// mirror.
std::string wrap(const std::string& plain, size_t width, size_t indent);

}  // namespace roff
