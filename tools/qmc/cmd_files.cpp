// File commands: ls, stat, cat, push, pull, cp, mv, rename, rm, touch, mkdir,
// rmdir.
//
// The library judges a command run on the firewall only by whether its
// result value is negative, and a command such as "rm" reports a missing
// file through a positive exit status.  Every command here therefore checks
// the outcome with a status request before it reports success.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "command.h"
#include "progress.h"
#include "qmapi/qmfile.h"
#include "session.h"

namespace {

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

const char* type_name(unsigned mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

bool remote_stat(Session& s, const std::string& path, struct stat& st) {
  memset(&st, 0, sizeof st);
  return s.admin().FStat(path, st);
}

bool is_remote_dir(Session& s, const std::string& path) {
  struct stat st;
  return remote_stat(s, path, st) && S_ISDIR(st.st_mode);
}

Json stat_json(const std::string& name, const std::string& path, const struct stat& st) {
  Json j = Json::object();
  if (!name.empty()) j.set("name", name);
  j.set("path", path);
  j.set("type", type_name(st.st_mode));
  j.set("size", static_cast<long long>(st.st_size));
  char octal[16];
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  j.set("mode", octal);
  j.set("permissions", mode_text(st.st_mode));
  j.set("mtime", iso_time(st.st_mtime));
  j.set("mtime_epoch", static_cast<long long>(st.st_mtime));
  return j;
}

std::vector<std::string> stat_row(const std::string& name, const struct stat& st) {
  return {mode_text(st.st_mode), std::to_string(static_cast<long long>(st.st_size)),
          local_time_text(st.st_mtime), name};
}

// The status request answers ENOENT for a missing file; anything else is
// worth its own text.
int missing(Session& s, const std::string& path) {
  return s.fail(kExitRemote, path, errno ? errno : ENOENT);
}

bool progress_wanted(const Session& s, bool to_stdout) {
  const Globals& g = s.globals();
  if (g.progress >= 0) return g.progress == 1;
  return !g.quiet && !g.json && !to_stdout && isatty(STDERR_FILENO) && isatty(STDOUT_FILENO);
}

// ls --------------------------------------------------------------------

int run_ls(Session& s, const Parsed& p) {
  bool longform = p.has("long");
  std::vector<std::string> patterns = p.args;
  if (patterns.empty()) patterns.push_back("");
  bool headings = patterns.size() > 1 && !s.out().json();
  Json array = Json::array();
  int status = kExitOk;
  for (size_t k = 0; k < patterns.size(); ++k) {
    const std::string& pattern = patterns[k];
    std::list<std::string*> names;
    bool ok = s.admin().FEnum(pattern.empty() ? "." : pattern, names);
    std::vector<std::string> found;
    for (auto* n : names) {
      found.push_back(*n);
      delete n;
    }
    if (!ok) {
      status = s.remote_fail("cannot list " + (pattern.empty() ? "." : pattern));
      continue;
    }
    bool wildcard = pattern.find_first_of("*?[") != std::string::npos;
    if (found.empty() && !pattern.empty() && !wildcard && !s.admin().FExists(pattern)) {
      status = missing(s, pattern);
      continue;
    }
    std::string base;
    if (!pattern.empty() && !wildcard && is_remote_dir(s, pattern)) base = pattern;
    else base = dir_name(pattern);
    if (headings) s.out().line(std::string(k ? "\n" : "") + (pattern.empty() ? "." : pattern) + ":");
    Table table({"MODE", "SIZE", "MODIFIED", "NAME"});
    for (const auto& name : found) {
      std::string path = join(base, name);
      // The listing goes through a scratch file in the state directory,
      // which a listing of that directory catches; it is gone by now.
      if (name == "ls.out" && !s.admin().FExists(path)) continue;
      if (!longform) {
        if (s.out().json()) array.push(Json::object().set("name", name).set("path", path));
        else s.out().line(name);
        continue;
      }
      struct stat st;
      if (!remote_stat(s, path, st)) {
        status = s.remote_fail("cannot stat " + path);
        continue;
      }
      if (s.out().json()) array.push(stat_json(name, path, st));
      else table.row(stat_row(name, st));
    }
    if (longform && !table.empty()) table.print(s.out());
  }
  if (s.out().json()) s.out().emit(array);
  return status;
}

// stat ------------------------------------------------------------------

int run_stat(Session& s, const Parsed& p) {
  Json array = Json::array();
  Table table({"MODE", "SIZE", "MODIFIED", "PATH"});
  int status = kExitOk;
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      status = missing(s, path);
      continue;
    }
    if (s.out().json()) array.push(stat_json("", path, st));
    else table.row(stat_row(path, st));
  }
  if (s.out().json()) s.out().emit(array);
  else if (!table.empty()) table.print(s.out());
  return status;
}

// cat -------------------------------------------------------------------

int run_cat(Session& s, const Parsed& p) {
  bool binary = p.has("binary");
  Json array = Json::array();
  int status = kExitOk;
  for (const auto& path : p.args) {
    FirewallFile file(s.admin());
    if (!file.FOpen(path, binary ? "rb" : "r")) {
      status = s.remote_fail("cannot open " + path);
      continue;
    }
    std::string content;
    char buf[4096];
    int n;
    while ((n = file.FRead(buf, sizeof buf)) > 0) {
      if (s.out().json()) content.append(buf, static_cast<size_t>(n));
      else s.out().write(buf, static_cast<size_t>(n));
      if (!s.out().ok()) break;
    }
    int err = errno;
    file.FClose();
    if (n < 0) {
      errno = err;
      status = s.remote_fail("cannot read " + path);
      continue;
    }
    if (s.out().json()) array.push(Json::object().set("path", path).set("content", content));
  }
  if (s.out().json()) s.out().emit(array);
  else fflush(stdout);
  return status;
}

// push and pull ---------------------------------------------------------

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};

Json transfer_json(const std::string& direction, const std::string& local,
                   const std::string& remote, long bytes, bool text, double seconds) {
  Json j = Json::object();
  j.set("direction", direction);
  j.set("local", local);
  j.set("remote", remote);
  j.set("bytes", bytes);
  j.set("mode", text ? "text" : "binary");
  j.set("seconds", seconds);
  return j;
}

void transfer_summary(Session& s, const std::string& what, long bytes, double seconds) {
  if (s.out().json() || s.globals().quiet) return;
  // A rate over a blink of time says nothing.
  std::string rate = seconds >= 0.2 ? ", " + human_size(bytes / seconds) + "/s" : "";
  s.out().line(what + " (" + std::to_string(bytes) + " bytes" + rate + ")");
}

double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

int run_push(Session& s, const Parsed& p) {
  bool text = p.has("text");
  const std::string& local = p.args[0];
  std::string remote = p.args.size() > 1 ? p.args[1] : base_name(local);
  if (remote.back() == '/' || is_remote_dir(s, remote)) remote = join(remote, base_name(local));

  std::unique_ptr<FILE, FileCloser> in(fopen(local.c_str(), "rb"));
  if (!in) return s.fail(kExitUsage, "cannot open " + local, errno);
  struct stat lst;
  long total = fstat(fileno(in.get()), &lst) == 0 && S_ISREG(lst.st_mode) ? lst.st_size : -1;
  if (fstat(fileno(in.get()), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    return s.fail(kExitUsage, local + " is a directory", 0);
  }

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  FirewallFile file(s.admin());
  if (!file.FOpen(remote, text ? "w" : "wb")) return s.remote_fail("cannot create " + remote);
  Progress progress(progress_wanted(s, false), base_name(local), total);
  char buf[4096];
  long sent = 0;
  bool failed = false;
  int err = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
    int written = file.FWrite(buf, static_cast<int>(n));
    if (written != static_cast<int>(n)) {
      err = errno;
      failed = true;
      break;
    }
    sent += static_cast<long>(n);
    progress.update(sent);
  }
  bool read_error = ferror(in.get()) != 0;
  if (read_error) err = errno;
  file.FClose();
  if (read_error) return s.fail(kExitUsage, "cannot read " + local, err);
  if (failed) {
    errno = err;
    return s.remote_fail("cannot write " + remote);
  }
  progress.finish();

  // A text copy may legitimately change its size on the way.
  struct stat rst;
  if (!text && remote_stat(s, remote, rst) && rst.st_size != sent) {
    return s.fail(kExitRemote,
                  remote + " holds " + std::to_string(static_cast<long long>(rst.st_size)) +
                      " bytes after sending " + std::to_string(sent),
                  0);
  }
  double seconds = seconds_since(start);
  if (s.out().json()) s.out().emit(transfer_json("push", local, remote, sent, text, seconds));
  transfer_summary(s, "pushed " + local + " to " + s.target().label + ":" + remote, sent, seconds);
  return kExitOk;
}

int run_pull(Session& s, const Parsed& p) {
  bool text = p.has("text");
  const std::string& remote = p.args[0];
  std::string local = p.args.size() > 1 ? p.args[1] : base_name(remote);
  bool to_stdout = local == "-";
  struct stat lst;
  if (!to_stdout && stat(local.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    local = join(local, base_name(remote));
  }
  if (to_stdout && s.out().json()) {
    return s.fail(kExitUsage, "pull to standard output cannot be combined with --json", 0);
  }

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  FirewallFile file(s.admin());
  if (!file.FOpen(remote, text ? "r" : "rb")) return s.remote_fail("cannot open " + remote);

  // The copy goes to a scratch file beside the target and takes its name
  // only when complete, so a failed pull never leaves a truncated file.
  std::string partial = to_stdout ? "" : local + ".qmc-partial." + std::to_string(getpid());
  std::unique_ptr<FILE, FileCloser> out(to_stdout ? nullptr : fopen(partial.c_str(), "wb"));
  if (!to_stdout && !out) {
    int err = errno;
    file.FClose();
    return s.fail(kExitUsage, "cannot create " + local, err);
  }
  Progress progress(progress_wanted(s, to_stdout), base_name(remote), file.FSize());
  char buf[4096];
  long got = 0;
  int n;
  bool write_failed = false;
  while ((n = file.FRead(buf, sizeof buf)) > 0) {
    if (to_stdout) {
      s.out().write(buf, static_cast<size_t>(n));
      write_failed = !s.out().ok();
    } else {
      write_failed = fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n);
    }
    if (write_failed) break;
    got += n;
    progress.update(got);
  }
  int err = errno;
  file.FClose();
  if (!to_stdout) {
    if (fclose(out.release()) != 0 && !write_failed) {
      write_failed = true;
      err = errno;
    }
  }
  if (n < 0 || write_failed) {
    if (!to_stdout) unlink(partial.c_str());
    if (write_failed) return s.fail(kExitUsage, "cannot write " + local, err);
    errno = err;
    return s.remote_fail("cannot read " + remote);
  }
  if (!to_stdout && rename(partial.c_str(), local.c_str()) != 0) {
    err = errno;
    unlink(partial.c_str());
    return s.fail(kExitUsage, "cannot create " + local, err);
  }
  if (to_stdout) {
    fflush(stdout);
    return kExitOk;
  }
  progress.finish();
  double seconds = seconds_since(start);
  if (s.out().json()) s.out().emit(transfer_json("pull", local, remote, got, text, seconds));
  transfer_summary(s, "pulled " + s.target().label + ":" + remote + " to " + local, got, seconds);
  return kExitOk;
}

// Commands run through the firewall's shell ------------------------------

int run_cp_mv(Session& s, const Parsed& p, bool move) {
  const std::string& from = p.args[0];
  std::string to = p.args[1];
  if (!s.admin().FExists(from)) return missing(s, from);
  if (is_remote_dir(s, to)) to = join(to, base_name(from));
  bool ok = move ? s.admin().FMove(from, to) : s.admin().FCopy(from, to);
  std::string what = std::string(move ? "cannot move " : "cannot copy ") + from + " to " + to;
  if (!ok) return s.remote_fail(what);
  if (!s.admin().FExists(to) || (move && s.admin().FExists(from))) {
    return s.fail(kExitRemote, what, 0);
  }
  if (s.out().json()) {
    s.out().emit(Json::object().set("action", move ? "move" : "copy").set("from", from).set("to", to));
  } else if (!s.globals().quiet) {
    s.out().line(std::string(move ? "moved " : "copied ") + from + " to " + to);
  }
  return kExitOk;
}

int run_cp(Session& s, const Parsed& p) { return run_cp_mv(s, p, false); }
int run_mv(Session& s, const Parsed& p) { return run_cp_mv(s, p, true); }

int run_rename(Session& s, const Parsed& p) {
  const std::string& from = p.args[0];
  const std::string& name = p.args[1];
  if (!s.admin().FExists(from)) return missing(s, from);
  // The new name stays in the file's directory, as on a Windows firewall,
  // whose rename command takes a bare name.
  std::string newpath = name.find('/') == std::string::npos ? join(dir_name(from), name) : name;
  std::string what = "cannot rename " + from + " to " + name;
  if (!s.admin().FRename(from, s.windows() ? name : newpath)) return s.remote_fail(what);
  if (!s.admin().FExists(newpath)) return s.fail(kExitRemote, what, 0);
  if (s.out().json()) {
    s.out().emit(Json::object().set("action", "rename").set("from", from).set("to", newpath));
  } else if (!s.globals().quiet) {
    s.out().line("renamed " + from + " to " + newpath);
  }
  return kExitOk;
}

// Runs `act` for every operand and checks the outcome with `done`.
// `why` explains a command that ran but did not do its work.
template <typename Act, typename Done>
int each_path(Session& s, const Parsed& p, const char* verb, const char* past, const char* why,
              Act act, Done done) {
  int status = kExitOk;
  Json done_list = Json::array();
  for (const auto& path : p.args) {
    std::string what = std::string("cannot ") + verb + " " + path;
    errno = 0;
    if (!act(path)) {
      status = s.remote_fail(what);
      continue;
    }
    if (!done(path)) {
      status = s.fail(kExitRemote, what + why, 0);
      continue;
    }
    done_list.push(Json::object().set("path", path).set("action", verb));
    if (!s.globals().quiet && !s.out().json()) s.out().line(std::string(past) + " " + path);
  }
  if (s.out().json()) s.out().emit(done_list);
  return status;
}

bool dangerous_target(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() || p == "/" || p == "." || p == ".." || p == "*";
}

int run_rm(Session& s, const Parsed& p) {
  bool recursive = p.has("recursive");
  int status = kExitOk;
  Parsed checked = p;
  checked.args.clear();
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      status = missing(s, path);
      continue;
    }
    if (S_ISDIR(st.st_mode) && !recursive) {
      status = s.fail(kExitRemote, path + " is a directory (use rmdir, or rm -r)", 0);
      continue;
    }
    checked.args.push_back(path);
  }
  int st = each_path(
      s, checked, "remove", "removed", " (the firewall's rm failed)",
      [&](const std::string& q) {
        return recursive ? s.admin().FDeleteDir(q, true) : s.admin().FDelete(q);
      },
      [&](const std::string& path) { return !s.admin().FExists(path); });
  return st != kExitOk ? st : status;
}

int run_touch(Session& s, const Parsed& p) {
  return each_path(
      s, p, "touch", "touched", " (the firewall's touch failed)", [&](const std::string& q) { return s.admin().FTouch(q); },
      [&](const std::string& path) { return s.admin().FExists(path); });
}

int run_mkdir(Session& s, const Parsed& p) {
  int status = kExitOk;
  Parsed fresh = p;
  fresh.args.clear();
  for (const auto& path : p.args) {
    if (s.admin().FExists(path)) status = s.fail(kExitRemote, path, EEXIST);
    else fresh.args.push_back(path);
  }
  int st = each_path(
      s, fresh, "create", "created", " (does its parent exist?)",
      [&](const std::string& q) { return s.admin().FCreateDir(q); },
      [&](const std::string& path) { return is_remote_dir(s, path); });
  return st != kExitOk ? st : status;
}

int run_rmdir(Session& s, const Parsed& p) {
  bool recursive = p.has("recursive");
  int status = kExitOk;
  Parsed checked = p;
  checked.args.clear();
  for (const auto& path : p.args) {
    struct stat st;
    if (!remote_stat(s, path, st)) {
      status = missing(s, path);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      status = s.fail(kExitRemote, path, ENOTDIR);
      continue;
    }
    checked.args.push_back(path);
  }
  int st = each_path(
      s, checked, "remove", "removed",
      recursive ? " (the firewall's rm -rf failed)" : ": not empty? (rmdir -r removes the contents too)",
      [&](const std::string& q) { return s.admin().FDeleteDir(q, recursive); },
      [&](const std::string& path) { return !s.admin().FExists(path); });
  return st != kExitOk ? st : status;
}

std::string refuse_dangerous(const Parsed& p) {
  if (!p.has("recursive")) return "";
  for (const auto& path : p.args) {
    if (dangerous_target(path)) return "refusing to remove \"" + path + "\" recursively";
  }
  return "";
}

bool recursive_flag(const Parsed& p) { return p.has("recursive"); }

std::string describe_recursive(const Parsed& p) {
  std::string list;
  for (const auto& a : p.args) list += (list.empty() ? "" : ", ") + a;
  return "remove " + list + " and everything in it";
}

const OptionSpec kTextOption = {"text", 't', nullptr,
                                "text mode: the firewall translates line ends (default binary)"};
const OptionSpec kRecursive = {"recursive", 'r', nullptr, "remove directories and their contents"};

const CommandRegistrar registrar({
    {.name = "ls",
     .operands = "[-l] [PATTERN...]",
     .summary = "List files matching patterns (wildcards allowed)",
     .details = "Example:\n  qmc -H fw1 ls -l /etc\n  qmc -H fw1 ls '/var/log/*.log'\n",
     .options = {{"long", 'l', nullptr, "show type, size and modification time"}},
     .max_args = -1,
     .run = run_ls},
    {.name = "stat",
     .operands = "PATH...",
     .summary = "Show the size, mode and modification time of files",
     .details = "Example:\n  qmc -H fw1 stat /etc/hosts\n",
     .min_args = 1,
     .max_args = -1,
     .run = run_stat},
    {.name = "cat",
     .operands = "[--binary] PATH...",
     .summary = "Print remote files",
     .details = "Example:\n  qmc -H fw1 cat /etc/hosts\n",
     .options = {{"binary", 'b', nullptr, "read the bytes as they are, without line-end translation"}},
     .min_args = 1,
     .max_args = -1,
     .run = run_cat},
    {.name = "push",
     .operands = "[--text] LOCAL [REMOTE]",
     .summary = "Copy a local file to the firewall",
     .details = "REMOTE defaults to the file's name; an existing remote directory receives the\n"
                "file under its own name.\n"
                "\nExample:\n  qmc -H fw1 push rules.conf /etc/fw/rules.conf\n",
     .options = {kTextOption},
     .min_args = 1,
     .max_args = 2,
     .run = run_push},
    {.name = "pull",
     .operands = "[--text] REMOTE [LOCAL|-]",
     .summary = "Copy a file of the firewall to this machine (- for standard output)",
     .details = "LOCAL defaults to the file's name in the current directory.\n"
                "\nExample:\n  qmc -H fw1 pull /etc/fw/rules.conf backup/\n",
     .options = {kTextOption},
     .min_args = 1,
     .max_args = 2,
     .run = run_pull},
    {.name = "cp",
     .operands = "FROM TO",
     .summary = "Copy a file on the firewall",
     .details = "Example:\n  qmc -H fw1 cp /etc/fw/rules.conf /etc/fw/rules.conf.bak\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_cp},
    {.name = "mv",
     .operands = "FROM TO",
     .summary = "Move a file on the firewall",
     .details = "Example:\n  qmc -H fw1 mv /tmp/rules.conf /etc/fw/rules.conf\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_mv},
    {.name = "rename",
     .operands = "PATH NEWNAME",
     .summary = "Rename a file within its directory",
     .details = "Example:\n  qmc -H fw1 rename /etc/fw/rules.conf rules.old\n",
     .min_args = 2,
     .max_args = 2,
     .run = run_rename},
    {.name = "rm",
     .operands = "[-r] PATH...",
     .summary = "Remove files (with -r, directories and their contents)",
     .details = "Paths are taken literally, without wildcards.  rm -r asks for confirmation\n"
                "on a terminal unless --yes is given.\n"
                "\nExample:\n  qmc -H fw1 rm /tmp/old.conf\n  qmc -H fw1 --yes rm -r /tmp/scratch\n",
     .options = {kRecursive},
     .min_args = 1,
     .max_args = -1,
     .destructive = recursive_flag,
     .describe = describe_recursive,
     .validate = refuse_dangerous,
     .run = run_rm},
    {.name = "touch",
     .operands = "PATH...",
     .summary = "Set files' modification time to now, creating them if needed",
     .details = "Example:\n  qmc -H fw1 touch /etc/fw/reload\n",
     .min_args = 1,
     .max_args = -1,
     .run = run_touch},
    {.name = "mkdir",
     .operands = "PATH...",
     .summary = "Create directories",
     .details = "Example:\n  qmc -H fw1 mkdir /tmp/incoming\n",
     .min_args = 1,
     .max_args = -1,
     .run = run_mkdir},
    {.name = "rmdir",
     .operands = "[-r] PATH...",
     .summary = "Remove empty directories (with -r, with their contents)",
     .details = "rmdir -r asks for confirmation on a terminal unless --yes is given.\n"
                "\nExample:\n  qmc -H fw1 rmdir /tmp/incoming\n",
     .options = {kRecursive},
     .min_args = 1,
     .max_args = -1,
     .destructive = recursive_flag,
     .describe = describe_recursive,
     .validate = refuse_dangerous,
     .run = run_rmdir},
});

}  // namespace
