// Quoting of command-line words, checked by handing the quoted words to a
// real POSIX shell and looking at what it made of them.
#include "api/shell_quote.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testenv.h"

namespace {

// The Unix quoting is checked by a local POSIX shell: only where there is one.
#if !defined(_WIN32)
// Runs a command line through /bin/sh and returns its standard output.
std::string run_sh(const std::string& command) {
  // popen runs the line through /bin/sh and all of its standard output is gathered. A failed popen
  // returns a text that no expectation equals.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Words with blanks, quotes, substitutions, globs, newlines and option look-alikes, plus the empty
// word. Several would create a file named "pwned" if the shell obeyed them.
const std::vector<std::string> kHostileWords = {
    "plain",
    "with blank",
    "semi;colon",
    "$(touch pwned)",
    "`touch pwned`",
    "it's",
    "''",
    "a'b'c",
    "back\\slash",
    "new\nline",
    "glob*?[x]",
    "&& touch pwned ||",
    "-rf",
    "",
    "%PATH%",
    "\"double\"",
    "$HOME ${HOME}",
    "tab\there",
};

TEST(ShellQuote, UnixWordsReachTheShellAsOneArgumentUnchangedPosix) {
  std::string dir = qmapi_test::MakeTempDir("quote");
  for (const std::string& word : kHostileWords) {
    // printf prints each argument in brackets, so a word the shell split shows up, e.g. "with
    // blank" would print "[with][blank]".
    std::string command = "cd '" + dir + "' && printf '[%s]' ";
    ASSERT_TRUE(shell_quote::append_word(command, word, false));
    EXPECT_EQ(run_sh(command), "[" + word + "]") << word;
  }
  // Nothing that the words spelled was run.
  EXPECT_EQ(run_sh("ls -A '" + dir + "'"), "");
}

#endif

TEST(ShellQuote, UnixPathsThatLookLikeOptionsStayPaths) {
  std::string out;
  // A relative path starting with "-" gets "./" so that no command reads it as options; an
  // absolute path already starts with "/".
  ASSERT_TRUE(shell_quote::append_path(out, "-rf", false));
  EXPECT_EQ(out, "'./-rf'");
  out.clear();
  ASSERT_TRUE(shell_quote::append_path(out, "/x/-y", false));
  EXPECT_EQ(out, "'/x/-y'");
}

#if !defined(_WIN32)
TEST(ShellQuote, UnixPatternsKeepTheirWildcardsAndNothingElsePosix) {
  std::string dir = qmapi_test::MakeTempDir("pattern");
  for (const char* name : {"a 1.log", "a 2.log", "b;1.log", "c.txt", "x$(id).log", "d7.dat"})
    qmapi_test::WriteFile(dir + "/" + name, "");
  struct Case {
    std::string pattern, listing;
  } cases[] = {
      {"*.log", "a 1.log\na 2.log\nb;1.log\nx$(id).log\n"},
      {"a ?.log", "a 1.log\na 2.log\n"},
      {"b;*", "b;1.log\n"},
      {"x$(id)*", "x$(id).log\n"},
      {"d[0-9].dat", "d7.dat\n"},
      {"d[!0-9].dat", ""},
      {"c.txt", "c.txt\n"},
      {"[;touch pwned].txt", ""},
  };
  for (const Case& c : cases) {
    std::string command = "cd '" + dir + "' && ls -1 ";
    // Only *, ? and [...] are left for the shell to expand; everything else matches literally, so
    // "x$(id)*" finds the file named that way.
    ASSERT_TRUE(shell_quote::append_pattern(command, c.pattern, false));
    // ls's complaint about a pattern with no match is discarded, so such a case expects an empty
    // listing.
    command += " 2>/dev/null";
    EXPECT_EQ(run_sh(command), c.listing) << c.pattern;
  }
  // grep -c prints the number of matching lines, and "0" means no "pwned" file appeared.
  EXPECT_EQ(run_sh("ls -1 '" + dir + "' | grep -c pwned"), "0\n");
}
#endif

// Each refused word holds a '"', a '%', LF, CR or NUL. Accepted words, even with & | < > ^ ( ) or
// *, are only wrapped in double quotes.
TEST(ShellQuote, WindowsNtQuotesWithDoubleQuotesOrRefuses) {
  struct Case {
    std::string word;
    bool accepted;
    std::string quoted;
  } cases[] = {
      {"C:/Program Files/x.cfg", true, "\"C:/Program Files/x.cfg\""},
      {"a&b|c>d<e^f(g)", true, "\"a&b|c>d<e^f(g)\""},
      {"*.log", true, "\"*.log\""},
      {"say \"hi\"", false, ""},
      {"%SYSTEMROOT%", false, ""},
      {"line\nbreak", false, ""},
      {"cr\rhere", false, ""},
      {std::string("nul\0byte", 8), false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // errno is cleared first, so that EINVAL can only come from this call.
    errno = 0;
    EXPECT_EQ(shell_quote::append_word(out, c.word, true), c.accepted) << c.word;
    if (c.accepted) {
      EXPECT_EQ(out, c.quoted);
    } else {
      EXPECT_EQ(errno, EINVAL) << c.word;
    }
  }
  std::string out;
  // A pattern with '%' is refused just as a word is.
  EXPECT_FALSE(shell_quote::append_pattern(out, "%x%*.log", true));
  EXPECT_EQ(errno, EINVAL);
}

// On Unix only the NUL byte is refused, for words and for patterns.
TEST(ShellQuote, UnixRefusesOnlyTheZeroByte) {
  std::string out;
  EXPECT_FALSE(shell_quote::append_word(out, std::string("a\0b", 3), false));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(shell_quote::append_pattern(out, std::string("*\0", 2), false));
}

}  // namespace
