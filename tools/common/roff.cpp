#include "roff.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace roff {
namespace {

// Characters after which a dash begins an option or stands alone, and so
// is a minus sign (\-) that must stay ASCII when the page is copied from.
bool starts_word(char before) {
  return before == ' ' || before == '\t' || before == '(' || before == '[' || before == '"' ||
         before == '\'' || before == '=' || before == '|' || before == ',';
}

// Appends one character of UTF-8 text; a multi-byte character becomes
// \[uXXXX] so that the page needs no input encoding.  A dash that begins a
// word, and every dash of such a word (--password-file), is a minus sign
// (\-): it stays ASCII when copied from the page, and the line never
// breaks inside an option.  Returns the bytes used.
size_t put_char(const std::string& s, size_t i, bool literal, bool& option_word, std::string& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (i == 0 || starts_word(s[i - 1])) {
    option_word = c == '-';
    // Nor is an option hyphenated.
    if (option_word && !literal) out += "\\%";
  }
  if (c == '\\') {
    out += "\\e";
    return 1;
  }
  if (c == '-') {
    out += literal || option_word ? "\\-" : "-";
    return 1;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    out += '?';
    return 1;
  }
  unsigned long cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  char code[16];
  snprintf(code, sizeof code, "\\[u%04lX]", cp);
  out += code;
  return n;
}

std::string escape(const std::string& s, bool literal) {
  std::string out;
  bool option_word = false;
  for (size_t i = 0; i < s.size();) i += put_char(s, i, literal, option_word, out);
  return out;
}

// A control character at the start of a line would be read as a request.
std::string guard(const std::string& line) {
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) return "\\&" + line;
  return line;
}

std::string literal_block(const std::vector<std::string>& lines) {
  std::string out = ".RS 4\n.nf\n";
  for (const auto& l : lines) out += guard(escape(l, true)) + "\n";
  return out + ".fi\n.RE\n";
}

}  // namespace

std::string text(const std::string& plain) {
  // Sentences end with a full stop and two blanks in the help texts; on
  // separate input lines troff spaces them as sentences.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    // A full stop at the end of a line of a help text ends a sentence too.
    if (c == '\n' && !lines.back().empty() && lines.back().back() == '.') {
      lines.emplace_back();
      continue;
    }
    if (c == '\n') c = ' ';
    if (c == ' ' && (lines.back().empty() || lines.back().back() == ' ')) continue;
    if (c == ' ' && i + 1 < plain.size() && plain[i + 1] == ' ' && !lines.back().empty() &&
        (lines.back().back() == '.' || lines.back().back() == '?' || lines.back().back() == '!')) {
      lines.emplace_back();
      continue;
    }
    lines.back() += c;
  }
  std::string out;
  for (auto& l : lines) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l.empty()) continue;
    out += (out.empty() ? "" : "\n") + guard(escape(l, false));
  }
  return out;
}

std::string paragraphs(const std::string& help) {
  std::string out, para;
  std::vector<std::string> literal;
  auto flush = [&] {
    if (!para.empty()) out += ".PP\n" + text(para) + "\n";
    para.clear();
    if (!literal.empty()) out += literal_block(literal);
    literal.clear();
  };
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      flush();
    } else if (line.rfind("  ", 0) == 0) {
      if (!para.empty()) {
        out += ".PP\n" + text(para) + "\n";
        para.clear();
      }
      literal.push_back(line.substr(2));
    } else {
      if (!literal.empty()) flush();
      para += (para.empty() ? "" : "\n") + line;
    }
  }
  flush();
  return out;
}

std::string title(const std::string& name, int section, const std::string& date,
                  const std::string& source, const std::string& manual) {
  return ".TH " + name + " " + std::to_string(section) + " \"" + date + "\" \"" + source + "\" \"" +
         manual + "\"\n";
}

std::string section(const std::string& name) { return ".SH " + escape(name, false) + "\n"; }

std::string subsection(const std::string& name) { return ".SS \"" + escape(name, false) + "\"\n"; }

std::string tagged(const std::string& tag, const std::string& help) {
  return ".TP\n" + guard(tag) + "\n" + text(help) + "\n";
}

std::string option(const char* long_name, char short_name, const char* value) {
  std::string out;
  if (short_name) out += std::string("\\fB\\-") + short_name + "\\fR, ";
  out += "\\fB\\-\\-" + escape(long_name, true) + "\\fR";
  if (value) out += " \\fI" + escape(value, false) + "\\fR";
  return out;
}

std::string wrap(const std::string& plain, size_t width, size_t indent) {
  std::string out, line;
  size_t i = 0;
  while (i < plain.size()) {
    size_t start = plain.find_first_not_of(" \n", i);
    if (start == std::string::npos) break;
    // Two blanks after a sentence stay two, as the texts are written.
    bool sentence = start >= i + 2 && plain.compare(start - 2, 2, "  ") == 0;
    size_t end = plain.find_first_of(" \n", start);
    if (end == std::string::npos) end = plain.size();
    std::string word = plain.substr(start, end - start);
    std::string gap = line.empty() ? "" : sentence ? "  " : " ";
    if (!line.empty() && line.size() + gap.size() + word.size() > width) {
      out += (out.empty() ? "" : std::string(indent, ' ')) + line + "\n";
      line.clear();
      gap.clear();
    }
    line += gap + word;
    i = end;
  }
  if (!line.empty()) out += (out.empty() ? "" : std::string(indent, ' ')) + line + "\n";
  return out;
}

}  // namespace roff
