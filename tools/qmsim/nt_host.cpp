#include "nt_host.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim_sys.h"

namespace qmsim {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUnknownCommand = 9009;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "%systemroot%" in any case of letters; other variables stay as written.
std::string expand_variables(const std::string& line, const std::string& system_root) {
  static const std::string kName = "%systemroot%";
  std::string out;
  std::string low = lower(line);
  size_t at = 0;
  for (size_t hit; (hit = low.find(kName, at)) != std::string::npos; at = hit + kName.size()) {
    out.append(line, at, hit - at);
    out += system_root;
  }
  out.append(line, at, std::string::npos);
  return out;
}

// One redirection of a command line: handle 1 (standard output) or 2
// (standard error) to a file, truncated or appended, or to the place where
// another handle goes at that point ("2>&1").
struct Redirect {
  int handle = 1;
  bool append = false;
  int duplicate = 0;   // 1 or 2 for ">&N", else 0
  std::string target;  // the file, when not a duplicate
};

struct Parsed {
  std::vector<std::string> words;
  std::vector<Redirect> redirects;  // in the order written
  bool ok = true;  // false: a quote left open or a redirection without a file
};

// Words separated by blanks; double quotes group.  Outside quotes ">" and
// ">>" redirect standard output, and a lone "1" or "2" right before them
// names the handle; ">&1" and ">&2" send the handle where the other one
// goes; the word after any other redirection is its file.
Parsed parse(const std::string& line) {
  Parsed p;
  std::string word;
  bool in_word = false, quoted = false, want_target = false;
  auto finish = [&]() {
    if (!in_word) return;
    if (want_target) {
      p.redirects.back().target = word;
      want_target = false;
    } else {
      p.words.push_back(word);
    }
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"')
        quoted = false;
      else
        word += c;
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '>') {
      Redirect r;
      if (in_word && !want_target && (word == "1" || word == "2")) {
        r.handle = word[0] - '0';
        word.clear();
        in_word = false;
      }
      finish();
      if (want_target) p.ok = false;
      if (i + 1 < line.size() && line[i + 1] == '>') {
        r.append = true;
        ++i;
      }
      if (i + 2 < line.size() && line[i + 1] == '&' && (line[i + 2] == '1' || line[i + 2] == '2')) {
        r.duplicate = line[i + 2] - '0';
        i += 2;
        p.redirects.push_back(r);
      } else {
        p.redirects.push_back(r);
        want_target = true;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  finish();
  if (quoted || want_target) p.ok = false;
  return p;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_file(const std::string& local, const std::string& content) {
  std::ofstream out(sim_path(local), std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool read_file(const std::string& local, std::string* content) {
  std::ifstream in(sim_path(local), std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *content = all.str();
  return true;
}

class Interpreter {
 public:
  Interpreter(const NtHost& host, const Parsed& parsed) : host_(host), p_(parsed) {}

  int Run() {
    if (!p_.ok) return kFailed;  // nothing is created, nothing runs
    // The files of the redirections exist before the command starts, as the
    // system's interpreter creates them first.
    for (const Redirect& r : p_.redirects) {
      if (r.duplicate != 0) {
        dest_[r.handle] = dest_[r.duplicate];
        continue;
      }
      std::string local;
      if (!Map(r.target, &local)) return kFailed;
      std::ofstream create(sim_path(local), std::ios::binary | (r.append ? std::ios::app : std::ios::trunc));
      if (!create) return kFailed;
      sinks_.push_back({local, std::string()});
      dest_[r.handle] = static_cast<int>(sinks_.size()) - 1;
    }
    int rc = Execute();
    for (const Sink& sink : sinks_) {
      std::ofstream out(sim_path(sink.local), std::ios::binary | std::ios::app);
      out << sink.data;
      if (!out) rc = kFailed;
    }
    return rc;
  }

 private:
  struct Sink {
    std::string local;
    std::string data;  // what the command wrote there, in order
  };

  int Execute() {
    if (p_.words.empty()) return Fail("The syntax of the command is incorrect.");
    std::vector<std::string> w = p_.words;
    std::string name = lower(w[0]);
    if (name == "cmd") {
      if (w.size() < 3 || lower(w[1]) != "/c") return Fail("The syntax of the command is incorrect.");
      w.erase(w.begin(), w.begin() + 2);
      name = lower(w[0]);
      if (name == "echo") return Echo(w);
      if (name == "type") return Type(w);
      if (name == "rename" || name == "ren") return Rename(w);
    } else if (name == "version.exe" || name == "version") {
      return Output(host_.version_line ? host_.version_line() + "\r\n" : "\r\n");
    } else if (name == "rm") {
      return Remove(w);
    } else if (name == "cp") {
      return CopyOrMove(w, false);
    } else if (name == "mv") {
      return CopyOrMove(w, true);
    } else if (name == "mkdir") {
      return OnePath(w, [](const std::string& l) { return sim_make_dir(l) == 0; });
    } else if (name == "touch") {
      return Touch(w);
    } else if (name == "rmdir") {
      return OnePath(w, [](const std::string& l) { return sim_remove_dir(l) == 0; });
    } else if (name == "ls") {
      return List(w);
    } else if (name == "rlogger") {
      return Logger(w);
    }
    Emit(2, "'" + w[0] + "' is not recognized as an internal or external command,\r\n"
         "operable program or batch file.\r\n");
    return kUnknownCommand;
  }

  void Emit(int handle, const std::string& text) {
    if (dest_[handle] >= 0) sinks_[static_cast<size_t>(dest_[handle])].data += text;
  }

  // The command's message goes to standard error.
  int Fail(const std::string& message) {
    Emit(2, message + "\r\n");
    return kFailed;
  }

  int Output(const std::string& text) {
    Emit(1, text);
    return kOk;
  }

  bool Map(const std::string& path, std::string* local) const {
    return host_.map_path && host_.map_path(path, local);
  }

  int Echo(const std::vector<std::string>& w) {
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
    // The blank before ">" is part of what echo prints.
    if (!p_.redirects.empty()) text += ' ';
    return Output(text + "\r\n");
  }

  int Type(const std::vector<std::string>& w) {
    std::string local, content;
    if (w.size() != 2 || !Map(w[1], &local) || !read_file(local, &content))
      return Fail("The system cannot find the file specified.");
    // type reads text: a Ctrl-Z ends it, so the copy of a binary file that
    // holds one comes out short.
    size_t eof = content.find('\x1a');
    if (eof != std::string::npos) content.resize(eof);
    return Output(content);
  }

  int Rename(const std::vector<std::string>& w) {
    std::string from;
    if (w.size() != 3 || w[2].find_first_of("/\\:") != std::string::npos || !Map(w[1], &from))
      return Fail("The syntax of the command is incorrect.");
    size_t slash = from.find_last_of('/');
    std::string to = (slash == std::string::npos ? std::string() : from.substr(0, slash + 1)) + w[2];
    if (sim_exists(to)) return Fail("A duplicate file name exists.");
    return sim_rename(from, to) == 0 ? kOk : kFailed;
  }

  int Remove(const std::vector<std::string>& w) {
    bool recursive = false, force = false;
    size_t i = 1;
    for (; i < w.size() && w[i].size() > 1 && w[i][0] == '-'; ++i) {
      if (w[i].find('r') != std::string::npos) recursive = true;
      if (w[i].find('f') != std::string::npos) force = true;
    }
    if (i >= w.size()) return kFailed;
    int rc = kOk;
    for (; i < w.size(); ++i) {
      std::string local;
      if (!Map(w[i], &local)) {
        rc = kFailed;
        continue;
      }
      // As the Unix word: -f asks for the path to be gone, which a missing
      // one already is.
      if (force && !sim_exists(local)) continue;
      int r = recursive ? sim_remove_tree(local) : sim_remove_file(local);
      if (r != 0) rc = kFailed;
    }
    return rc;
  }

  int CopyOrMove(const std::vector<std::string>& w, bool move) {
    std::string from, to, content;
    if (w.size() != 3 || !Map(w[1], &from) || !Map(w[2], &to)) return kFailed;
    if (sim_is_dir(to)) to += "/" + base_name(from);
    if (move) return sim_rename(from, to) == 0 ? kOk : kFailed;
    // Some systems open a directory as an empty stream: the copy would be
    // an empty file where the Unix word refuses.
    if (sim_is_dir(from) || !read_file(from, &content) || !write_file(to, content)) return kFailed;
    return kOk;
  }

  // The Unix-style word that the library sends where the description makes
  // the firewall no plain Windows NT system (an appliance model).
  int Touch(const std::vector<std::string>& w) {
    if (w.size() < 2) return Fail("The syntax of the command is incorrect.");
    int rc = kOk;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string local;
      if (!Map(w[i], &local) || sim_touch(local) != 0) rc = Fail("Access is denied.");
    }
    return rc;
  }

  template <typename F>
  int OnePath(const std::vector<std::string>& w, F op) {
    std::string local;
    if (w.size() != 2 || !Map(w[1], &local)) return kFailed;
    return op(local) ? kOk : kFailed;
  }

  int List(const std::vector<std::string>& w) {
    size_t i = 1;
    while (i < w.size() && w[i][0] == '-') ++i;
    std::vector<std::string> names;
    for (; i < w.size(); ++i) {
      const std::string& pattern = w[i];
      size_t slash = pattern.find_last_of("/\\");
      std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
      std::string leaf = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
      std::string local_dir;
      if (!Map(dir, &local_dir)) continue;
      std::string whole;
      if (leaf.find_first_of("*?") == std::string::npos && Map(pattern, &whole) && sim_is_dir(whole)) {
        local_dir = whole;  // a directory lists its contents
        leaf = "*";
      }
      std::vector<std::string> all, found;
      if (sim_list_dir(local_dir, &all) != 0) continue;
      for (const std::string& n : all)
        if (sim_name_matches(leaf, n)) found.push_back(n);
      std::sort(found.begin(), found.end());
      names.insert(names.end(), found.begin(), found.end());
    }
    std::string text;
    for (const std::string& n : names) text += n + "\r\n";
    if (names.empty()) text = "File Not Found\r\n";
    int rc = Output(text);
    return names.empty() ? kFailed : rc;
  }

  int Logger(const std::vector<std::string>& w) {
    std::string tag, text;
    size_t i = 1;
    if (i + 1 < w.size() && w[i] == "-t") {
      tag = w[i + 1];
      i += 2;
    }
    for (; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
    if (host_.log_line) host_.log_line(tag, text);
    return Output("");
  }

  const NtHost& host_;
  const Parsed& p_;
  std::vector<Sink> sinks_;
  int dest_[3] = {-1, -1, -1};  // sink of standard output and error; -1 none
};

}  // namespace

int nt_run_command(const NtHost& host, const std::string& line) {
  Parsed parsed = parse(expand_variables(line, host.system_root));
  return Interpreter(host, parsed).Run();
}

ssize_t nt_text_read(int fd, char* out, size_t count) {
  if (count == 0) return 0;
  std::vector<char> raw(count);
  ssize_t n;
  do {
    n = ::read(fd, raw.data(), count);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  size_t produced = 0;
  for (ssize_t i = 0; i < n; ++i) {
    char c = raw[static_cast<size_t>(i)];
    if (c != '\r') {
      out[produced++] = c;
    } else if (i + 1 < n) {
      if (raw[static_cast<size_t>(i) + 1] != '\n') out[produced++] = '\r';
    } else {
      // A CR at the end of the block: look at the next stored byte.
      char next;
      ssize_t m = ::read(fd, &next, 1);
      if (m == 1 && next == '\n') {
        out[produced++] = '\n';
      } else {
        out[produced++] = '\r';
        if (m == 1) ::lseek(fd, -1, SEEK_CUR);
      }
    }
  }
  return static_cast<ssize_t>(produced);
}

ssize_t nt_text_write(int fd, const char* data, size_t count) {
  std::string stored;
  stored.reserve(count + count / 16);
  for (size_t i = 0; i < count; ++i) {
    if (data[i] == '\n') stored += '\r';
    stored += data[i];
  }
  size_t done = 0;
  while (done < stored.size()) {
    ssize_t n = ::write(fd, stored.data() + done, stored.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == stored.size()) return static_cast<ssize_t>(count);
  // Cut short: the caller's bytes whose stored form is complete.
  size_t taken = 0, used = 0;
  while (taken < count && used + (data[taken] == '\n' ? 2 : 1) <= done)
    used += data[taken++] == '\n' ? 2 : 1;
  return static_cast<ssize_t>(taken);
}

}  // namespace qmsim
