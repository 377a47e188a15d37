/*
 * Runs one shell command line from a client, either by performing it here or by handing it to the
 * host's interpreter. unix_run_line first looks for the captured group "{ ...\n} > FILE 2>&1" and
 * passes only its inner command to interpret, with the mapped output path. Otherwise Tokenize
 * turns the line into words and operators, and Split breaks those at "&&" into Simple commands.
 * The line is performed here only when every command's first word is one that Runner::Known
 * recognizes. Runner::Run then executes each command in order and stops at the first nonzero
 * status.
 */
#include "unix_lines.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "sim_sys.h"

namespace qmsim {
namespace {

// The exit statuses of lines performed here. Perform returns kNoProgram for a name that Known gave
// back empty.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoMatch = 2;      // what ls says when an operand does not exist
constexpr int kNoProgram = 127;  // what the shell says for a program it cannot find

// glob is set only for characters outside quotes and escapes, so a quoted "*" reaches List as a
// literal name.
struct Token {
  std::string text;
  bool op = false;    // an operator: "&&", ">", ">>", "2>&1", or one that is not read here
  bool glob = false;  // a word with an unquoted "*", "?" or "["
};

// Words as /bin/sh reads them: single quotes keep everything, double quotes
// keep all but the escapes \" \\ \$ \`, a backslash outside quotes keeps
// the next character.  False for what only a shell can read: expansions,
// substitutions, an open quote.
bool Tokenize(const std::string& line, std::vector<Token>* tokens) {
  Token word;
  bool in_word = false;
  // A word is pushed only once a character or a quote has started it, so '' yields an empty word,
  // while a run of blanks yields nothing.
  auto finish = [&]() {
    if (in_word) tokens->push_back(word);
    word = Token();
    in_word = false;
  };
  auto op = [&](const std::string& text) {
    finish();
    Token t;
    t.text = text;
    t.op = true;
    tokens->push_back(t);
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'') {
      // Single-quoted text is copied verbatim and the word continues after the closing quote: 'a
      // b'c becomes the one word "a bc".
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word.text.append(line, i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= line.size()) return false;
        char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return false;
        if (d == '\\' && i + 1 < line.size() && std::string("\"\\$`").find(line[i + 1]) != std::string::npos)
          d = line[++i];
        word.text += d;
      }
    } else if (c == '\\') {
      // A backslash at the very end has no character to keep, so the line is left to the
      // interpreter.
      if (i + 1 >= line.size()) return false;
      word.text += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '\n' || c == ';' || c == '|' || c == '<' || c == '(' || c == ')') {
      op(std::string(1, c));
    } else if (c == '&') {
      if (i + 1 < line.size() && line[i + 1] == '&') {
        op("&&");
        ++i;
      } else {
        op("&");
      }
    } else if (c == '>') {
      // "2>&1" is recognized only when the pending word is exactly "2". The "2" word is dropped,
      // and a single 2>&1 operator stands in its place.
      if (in_word && word.text == "2" && i + 2 < line.size() && line[i + 1] == '&' &&
          line[i + 2] == '1') {
        word = Token();
        in_word = false;
        op("2>&1");
        i += 2;
      } else if (in_word && (word.text == "1" || word.text == "2")) {
        return false;  // a numbered redirection other than 2>&1
      } else if (i + 1 < line.size() && line[i + 1] == '>') {
        op(">>");
        ++i;
      } else {
        op(">");
      }
    } else if (c == '$' || c == '`' || c == '~' || c == '#' || c == '{' || c == '}') {
      // A brace standing alone becomes an operator, which Split then rejects. A brace inside a
      // word, as in a{b}, makes the whole line go to the interpreter.
      if ((c == '{' || c == '}') && !in_word) {
        op(std::string(1, c));
        continue;
      }
      return false;
    } else {
      if (c == '*' || c == '?' || c == '[') word.glob = true;
      word.text += c;
      in_word = true;
    }
  }
  finish();
  return true;
}

// One command between "&&" operators: words[0] names the program, and output is still the unmapped
// firewall path.
struct Simple {
  std::vector<Token> words;
  std::string output;  // the firewall path of "> FILE" or ">> FILE"
  bool append = false;
};

// Splits at "&&"; false when the line uses any other operator or a
// redirection without its file.
bool Split(const std::vector<Token>& tokens, std::vector<Simple>* commands) {
  // Split starts with one empty command. A leading or doubled "&&" fails when it meets that empty
  // command, and a trailing "&&" fails at the final check.
  commands->emplace_back();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    Simple& c = commands->back();
    if (!t.op) {
      c.words.push_back(t);
    } else if (t.text == "&&") {
      if (c.words.empty()) return false;
      commands->emplace_back();
    } else if (t.text == ">" || t.text == ">>") {
      // A command may have only one "> FILE" or ">> FILE", and its target must be a word. "2>&1"
      // is accepted and has no further effect.
      if (i + 1 >= tokens.size() || tokens[i + 1].op || !c.output.empty()) return false;
      c.output = tokens[++i].text;
      c.append = t.text == ">>";
    } else if (t.text != "2>&1") {
      return false;
    }
  }
  return !commands->back().words.empty();
}

// Script names count only as full paths under bin_dir, and file words only as bare words. With
// bin_dir "/opt/x/bin", "/opt/x/bin/version" gives "version", but "/opt/x/bin/rm" and "/bin/rm"
// give "".
const char* const kScripts[] = {"version", "startgw2", "stopgw", "restart", "rlogger"};
const char* const kFileWords[] = {"mv", "cp", "rm", "chmod", "mkdir", "rmdir", "touch", "ls"};

class Runner {
 public:
  explicit Runner(const UnixLineHost& host) : host_(host) {}

  // The script's name for a word naming one of the firewall's scripts, the
  // file word itself for one of those; empty for anything else.
  std::string Known(const std::string& word) const {
    size_t slash = word.find_last_of('/');
    if (slash != std::string::npos) {
      if (word.compare(0, slash, host_.bin_dir) != 0 || slash != host_.bin_dir.size()) return "";
      std::string name = word.substr(slash + 1);
      for (const char* s : kScripts)
        if (name == s) return name;
      return "";
    }
    for (const char* w : kFileWords)
      if (word == w) return word;
    return "";
  }

  // The redirection file is created or truncated before the command runs, so it exists even when
  // the command prints nothing. A target outside the root fails the command before anything is
  // performed.
  int Run(const Simple& c) {
    out_.clear();
    std::string local_output;
    if (!c.output.empty()) {
      if (!Map(c.output, &local_output)) return kFailed;
      std::ofstream create(sim_path(local_output),
                           std::ios::binary | (c.append ? std::ios::app : std::ios::trunc));
      if (!create) return kFailed;
    }
    std::string name = Known(c.words[0].text);
    std::vector<Token> args(c.words.begin() + 1, c.words.end());
    int rc = Perform(name, args);
    // Only the collected text is appended to the file. A failed write turns a successful status
    // into kFailed.
    if (!local_output.empty() && !out_.empty()) {
      std::ofstream out(sim_path(local_output), std::ios::binary | std::ios::app);
      out << out_;
      if (!out) rc = kFailed;
    }
    return rc;
  }

 private:
  bool Map(const std::string& path, std::string* local) const {
    return host_.map_path && host_.map_path(path, local);
  }

  // Leading words that begin with "-": their letters.
  static std::string Flags(std::vector<Token>& args) {
    std::string flags;
    while (!args.empty() && args[0].text.size() > 1 && args[0].text[0] == '-') {
      flags += args[0].text.substr(1);
      args.erase(args.begin());
    }
    return flags;
  }

  int Perform(const std::string& name, std::vector<Token> args) {
    if (name == "version") {
      out_ = host_.version_line + "\n";
      return host_.version_status;
    }
    if (name == "startgw2") {
      // std::ctime's text already ends with a newline. stopgw removes this marker file.
      std::time_t now = std::time(nullptr);
      std::ofstream marker(sim_path(host_.gateway_marker), std::ios::binary | std::ios::trunc);
      marker << std::ctime(&now);
      return marker ? kOk : kFailed;
    }
    if (name == "stopgw") {
      sim_remove_file(host_.gateway_marker);
      return kOk;
    }
    if (name == "restart") return kOk;
    if (name == "rlogger") {
      std::string text;
      // Every argument is joined with single spaces, including the option and its tag: -t TAG
      // 'hello world' logs "-t TAG hello world".
      for (const Token& a : args) text += (text.empty() ? "" : " ") + a.text;
      std::ofstream log(sim_path(host_.rlogger_log), std::ios::binary | std::ios::app);
      log << text << "\n";
      return log ? kOk : kFailed;
    }
    std::string flags = Flags(args);
    // Every operand is mapped before anything changes, so one path outside the root fails the
    // whole command. ls and chmod are excluded because a mode and a pattern are not plain paths.
    std::vector<std::string> local(args.size());
    if (name != "ls" && name != "chmod")
      for (size_t i = 0; i < args.size(); ++i)
        if (!Map(args[i].text, &local[i])) return kFailed;
    if (name == "mv") {
      if (args.size() != 2) return kFailed;
      std::string to = local[1];
      // When the destination is an existing directory, the source's last component is added to it:
      // "mv a/b.txt dir" moves the file to dir/b.txt. For a name without a slash, npos + 1 is 0,
      // so the whole name is used.
      if (sim_is_dir(to)) to += "/" + args[0].text.substr(args[0].text.find_last_of('/') + 1);
      return sim_rename(local[0], to) == 0 ? kOk : kFailed;
    }
    if (name == "cp") {
      if (args.size() != 2 || sim_is_dir(local[0])) return kFailed;
      std::string to = local[1];
      if (sim_is_dir(to)) to += "/" + args[0].text.substr(args[0].text.find_last_of('/') + 1);
      std::ifstream in(sim_path(local[0]), std::ios::binary);
      if (!in) return kFailed;
      std::ofstream out(sim_path(to), std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      return in && out ? kOk : kFailed;
    }
    if (name == "touch") {
      // With no operands the command fails. Each operand is still tried after an earlier one
      // fails.
      int rc = args.empty() ? kFailed : kOk;
      for (const std::string& l : local)
        if (sim_touch(l) != 0) rc = kFailed;
      return rc;
    }
    if (name == "rm") {
      bool force = flags.find('f') != std::string::npos;
      bool recursive = flags.find_first_of("rR") != std::string::npos;
      // "rm -f" with no operands succeeds, and under -f missing paths are skipped. Either -r or -R
      // switches to removing the whole tree.
      int rc = args.empty() && !force ? kFailed : kOk;
      for (const std::string& l : local) {
        if (force && !sim_exists(l)) continue;
        if ((recursive ? sim_remove_tree(l) : sim_remove_file(l)) != 0) rc = kFailed;
      }
      return rc;
    }
    if (name == "chmod") {
      // No permission bits here: the file has to exist, nothing changes.
      std::string l;
      return args.size() == 2 && Map(args[1].text, &l) && sim_exists(l) ? kOk : kFailed;
    }
    if (name == "mkdir") {
      if (args.empty()) return kFailed;
      int rc = kOk;
      for (const std::string& l : local) {
        std::error_code ec;
        // create_directories also makes missing parents and reports no error for a directory that
        // already exists.
        if (flags.find('p') != std::string::npos) {
          std::filesystem::create_directories(sim_path(l), ec);
          if (ec) rc = kFailed;
        } else if (sim_make_dir(l) != 0) {
          rc = kFailed;
        }
      }
      return rc;
    }
    if (name == "rmdir") {
      int rc = args.empty() ? kFailed : kOk;
      for (const std::string& l : local)
        if (sim_remove_dir(l) != 0) rc = kFailed;
      return rc;
    }
    // ls options, such as -1, have already been stripped; the output is always one name per line.
    if (name == "ls") return List(args);
    return kNoProgram;
  }

  // ls -1: a pattern expands to the matching paths as written; a directory
  // lists its names; an operand that matches nothing is an error.
  int List(const std::vector<Token>& args) {
    int rc = kOk;
    std::vector<std::string> shown;
    for (const Token& a : args) {
      std::string local;
      // An operand that is missing or outside the root sets kNoMatch, but the later operands are
      // still listed. A directory shows its sorted names without dot-files and without the
      // directory prefix. A file is shown exactly as written.
      if (!a.glob) {
        if (!Map(a.text, &local) || !sim_exists(local)) {
          rc = kNoMatch;
        } else if (sim_is_dir(local)) {
          std::vector<std::string> names;
          sim_list_dir(local, &names);
          std::sort(names.begin(), names.end());
          for (const std::string& n : names)
            if (n[0] != '.') shown.push_back(n);
        } else {
          shown.push_back(a.text);
        }
        continue;
      }
      size_t slash = a.text.find_last_of('/');
      std::string dir = slash == std::string::npos ? "" : a.text.substr(0, slash + 1);
      std::string leaf = slash == std::string::npos ? a.text : a.text.substr(slash + 1);
      std::vector<std::string> names, found;
      if (leaf.find('/') == std::string::npos && dir.find_first_of("*?[") == std::string::npos &&
          Map(dir.empty() ? "." : dir, &local))
        sim_list_dir(local, &names);
      for (const std::string& n : names)
        if ((n[0] != '.' || leaf[0] == '.') && sim_name_matches(leaf, n)) found.push_back(dir + n);
      if (found.empty()) rc = kNoMatch;
      std::sort(found.begin(), found.end());
      shown.insert(shown.end(), found.begin(), found.end());
    }
    // Results follow the order of the operands, and each operand's group is sorted on its own.
    for (const std::string& s : shown) out_ += s + "\n";
    return rc;
  }

  const UnixLineHost& host_;
  std::string out_;
};

}  // namespace

int unix_run_line(const UnixLineHost& host, const std::string& line, int* err) {
  // A command whose output the client captures: the group around it is
  // the client's, the command goes to the interpreter.
  if (line.compare(0, 2, "{ ") == 0) {
    size_t close = line.rfind("\n}");
    std::vector<Token> tail;
    if (close != std::string::npos && Tokenize(line.substr(close + 2), &tail) && tail.size() == 3 &&
        tail[0].op && tail[0].text == ">" && !tail[1].op && tail[2].op && tail[2].text == "2>&1") {
      std::string local;
      if (!host.map_path || !host.map_path(tail[1].text, &local)) return kFailed;
      return host.interpret(line.substr(2, close - 2), local, err);
    }
  }
  std::vector<Token> tokens;
  std::vector<Simple> commands;
  Runner runner(host);
  // When any single command is unknown, the whole line goes to the interpreter, so a line is never
  // performed partly here and partly there.
  bool own = Tokenize(line, &tokens) && !tokens.empty() && Split(tokens, &commands);
  for (size_t i = 0; own && i < commands.size(); ++i)
    own = !runner.Known(commands[i].words[0].text).empty();
  if (!own) return host.interpret(line, std::string(), err);
  int rc = kOk;
  // As with "&&", the commands stop at the first nonzero status, and that status is returned.
  for (const Simple& c : commands) {
    rc = runner.Run(c);
    if (rc != kOk) break;
  }
  return rc;
}

}  // namespace qmsim
