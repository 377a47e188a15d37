/*
 * Builds quoted command-line words. append_word refuses input it cannot quote; otherwise it wraps
 * the word in double quotes for Windows NT or in single quotes for a POSIX shell. append_path adds
 * "./" in front of a leading "-". append_pattern splits a pattern into literal runs, each quoted
 * on its own, and leaves wildcards and simple brackets bare so the shell still expands them.
 */
#include "api/shell_quote.h"

#include <cerrno>
#include <cctype>

namespace shell_quote {
namespace {

bool has_unquotable(const std::string& word, bool windows_nt) {
  // A zero byte is refused on both systems, not just on Windows NT.
  if (word.find('\0') != std::string::npos) return true;
  return windows_nt && word.find_first_of("\"%\r\n") != std::string::npos;
}

// Single-quoted form of a literal run: 'it'\''s'.
void append_single_quoted(std::string& out, const std::string& text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
}

// Length of a bracket expression starting at pattern[i] ("[" ... "]") whose
// members are letters, digits, "-", "!" or "^" only; 0 when there is none.
// Anything richer is taken literally rather than risk a member the shell
// reads as something else.
size_t bracket_length(const std::string& pattern, size_t i) {
  size_t j = i + 1;
  // A negation mark counts only directly after the "[".
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
  size_t first = j;
  while (j < pattern.size() && pattern[j] != ']') {
    unsigned char c = static_cast<unsigned char>(pattern[j]);
    if (!(std::isalnum(c) || c == '-')) return 0;
    ++j;
  }
  // With no closing "]", or an empty set such as "[]" or "[!]", the result is 0 and the "[" stays
  // literal. For "[0-9]" at i=0, j stops at 4 and the length is 5.
  if (j >= pattern.size() || j == first) return 0;
  return j - i + 1;
}

}  // namespace

bool append_word(std::string& out, const std::string& word, bool windows_nt) {
  if (has_unquotable(word, windows_nt)) {
    errno = EINVAL;
    return false;
  }
  if (windows_nt) {
    out += '"';
    out += word;
    out += '"';
  } else {
    append_single_quoted(out, word);
  }
  return true;
}

bool append_path(std::string& out, const std::string& path, bool windows_nt) {
  if (!path.empty() && path[0] == '-') return append_word(out, "./" + path, windows_nt);
  return append_word(out, path, windows_nt);
}

bool append_pattern(std::string& out, const std::string& pattern, bool windows_nt) {
  if (windows_nt || has_unquotable(pattern, windows_nt)) return append_path(out, pattern, windows_nt);
  // The "./" is added before splitting, so it ends up inside the first quoted literal run.
  std::string text = (!pattern.empty() && pattern[0] == '-') ? "./" + pattern : pattern;
  std::string literal;
  bool any = false;
  auto flush = [&]() {
    if (!literal.empty()) append_single_quoted(out, literal);
    literal.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    size_t n = c == '[' ? bracket_length(text, i) : 0;
    if (c == '*' || c == '?') {
      flush();
      out += c;
      any = true;
      ++i;
    } else if (n > 0) {
      flush();
      out.append(text, i, n);
      any = true;
      i += n;
    } else {
      literal += c;
      ++i;
    }
  }
  // For example, "a*b" gives 'a'*'b'. An empty pattern still gives '' so the command keeps one
  // argument.
  if (!literal.empty() || !any) append_single_quoted(out, literal);
  return true;
}

}  // namespace shell_quote
