/*
 * Looks up "name = value" settings in configuration files, honouring "{...}" lines that switch the
 * following settings on or off by naming this machine. Lookups in the file at config_cf_path() go
 * through one process-wide cache. That cache is a case-insensitive map, loaded on demand and
 * discarded when the file's modification time or file number changes, which is checked at most
 * every 15 seconds. Other paths, and lookups made while a load runs, scan the file directly for
 * the first matching line. config_int, config_bool and config_text parse the found text or fall
 * back to a default.
 */
#include "support/config.h"


#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/msglog.h"
#include "support/nordapaths.h"
#include "support/platform/clock.h"
#include "support/platform/files.h"
#include "support/platform/net.h"
#include "support/platform/netif.h"
#include "support/threads.h"

namespace {

// Lines longer than 1023 bytes in the cached load, or 1024 bytes in a direct scan, are cut there
// and their rest is dropped.
constexpr size_t kCacheLineSize = 1024;
constexpr size_t kDirectLineSize = 1025;
constexpr uint64_t kCheckIntervalMs = 15000;
// A direct lookup opens the file up to 16 times, with 10 ms pauses, before it fails.
constexpr int kOpenRetries = 15;
constexpr unsigned kOpenRetryPauseMs = 10;

// White space of the C locale.  Bytes of 128 and above are never white space,
// whatever the locale says.
bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Only ASCII letters are folded; of two strings with an equal prefix the shorter sorts first,
// since its zero byte is compared.
int compare_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = lower(static_cast<unsigned char>(*a));
    unsigned char y = lower(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x < y ? -1 : x > y ? 1 : 0;
  }
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return compare_nocase(a.c_str(), b.c_str()) < 0;
  }
};

// Reads one line of at most size - 1 bytes.  The rest of a longer line is
// read and dropped: it is no line of its own.  False at the end of the file.
bool read_line(FILE* f, char* buf, size_t size) {
  if (!fgets(buf, static_cast<int>(size), f)) return false;
  size_t len = strlen(buf);
  if (len == size - 1 && buf[len - 1] != '\n') {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Runs `use(name, value)` for every setting line of `f` that applies to this
// machine, until it returns false.
template <typename Use>
void for_each_setting(FILE* f, size_t line_size, Use use) {
  std::vector<char> buf(line_size);
  bool active = true;
  while (read_line(f, buf.data(), line_size)) {
    // A "{" line must start in the first column; it decides for every line up to the next such
    // line, and lines before the first one always apply.
    if (buf[0] == '{') {
      active = config_conditional_applies(buf.data(), config_names_this_machine);
      continue;
    }
    if (!active) continue;
    char *name, *value;
    if (config_split_setting(buf.data(), &name, &value) && !use(name, value)) return;
  }
}

int copy_value(const std::string& value, char* dest, size_t size) {
  // The value needs room for its terminator: with size 64, 63 bytes fit, and 64 bytes give ENOMEM
  // with dest untouched.
  if (value.size() >= size) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(dest, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size());
}

struct Cache {
  std::mutex lock;
  std::map<std::string, std::string, NoCaseLess> table;
  bool loaded = false;
  // config_lookup reads this without the lock, so other threads looking up config.cf during a load
  // scan the file directly rather than wait.
  std::atomic<bool> loading{false};
  bool checked = false;
  uint64_t last_check_ms = 0;
  plat_file_stamp stamp{0, 0, 0};
};

// Never destroyed, so lookups from other threads stay safe while the process
// runs its exit handlers.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Drops the cache when "config.cf" changed since the recorded stamp, unless
// the configuration directory is locked: a change made under the lock is
// taken at the first check after the lock file is gone.
void check_for_change(Cache& c, const char* path) {
  uint64_t now = plat_monotonic_ms();
  // The first call after start, a drop or an expire check always stats. last_check_ms is updated
  // even when the lock defers the reload, so a change made under the lock is seen up to 15 s after
  // the lock file goes.
  if (c.checked && now - c.last_check_ms < kCheckIntervalMs) return;
  c.checked = true;
  c.last_check_ms = now;
  plat_file_stamp st;
  if (plat_stat_stamp(path, &st) == 0) {
    bool changed = st.mtime_sec != c.stamp.mtime_sec || st.mtime_nsec != c.stamp.mtime_nsec ||
                   st.file_number != c.stamp.file_number;
    if (changed && !config_dir_locked()) {
      c.stamp = st;
      c.table.clear();
      c.loaded = false;
    }
  } else if (c.stamp.file_number != 0 && !config_dir_locked()) {
    c.stamp = plat_file_stamp{0, 0, 0};
    c.table.clear();
    c.loaded = false;
  }
}

// Loads the table from "config.cf".  Messages are collected and written by
// the caller after the cache lock is released: writing one may need the log
// directory, which is itself a setting of this file.
void load(Cache& c, const char* path, std::vector<std::string>& messages) {
  c.loading = true;
  FILE* f = fopen(path, "r");
  // loaded stays false here, so every later lookup tries to load again.
  if (!f) {
    c.loading = false;
    return;
  }
  try {
    for_each_setting(f, kCacheLineSize, [&](const char* name, const char* value) {
      std::string v = config_unquote(value);
      // emplace keeps the first value of a duplicate name; the later one is only reported.
      auto [it, added] = c.table.emplace(name, v);
      if (!added) {
        char text[kCacheLineSize * 3];
        snprintf(text, sizeof text,
                 "343 config Warning: duplicate config variable %s found with values '%s' and "
                 "'%s'",
                 name, v.c_str(), it->second.c_str());
        messages.emplace_back(text);
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    messages.emplace_back("401 Internal error: Unable to allocate memory in config_cache_load");
  }
  fclose(f);
  c.loaded = true;
  c.loading = false;
}

int cached_lookup(const char* path, const char* name, char* dest, size_t size) {
  Cache& c = cache();
  std::vector<std::string> messages;
  int rc;
  {
    std::lock_guard<std::mutex> lock(c.lock);
    check_for_change(c, path);
    if (!c.loaded) load(c, path, messages);
    auto it = c.table.find(name);
    rc = it == c.table.end() ? -1 : copy_value(it->second, dest, size);
  }
  // The errno from copy_value is kept across msglog, so a caller still sees ENOMEM after warnings
  // were logged.
  int saved = errno;
  for (const std::string& m : messages) msglog("%s", m.c_str());
  errno = saved;
  return rc;
}

int direct_lookup(const char* path, const char* name, char* dest, size_t size) {
  FILE* f = fopen(path, "r");
  for (int i = 0; !f && i < kOpenRetries; ++i) {
    plat_sleep_ms(kOpenRetryPauseMs);
    f = fopen(path, "r");
  }
  if (!f) return -1;
  int rc = -1;
  bool found = false;
  // Stops at the first line whose name matches; its value is copied as written, without
  // config_unquote.
  for_each_setting(f, kDirectLineSize, [&](const char* n, const char* value) {
    if (compare_nocase(n, name) != 0) return true;
    found = true;
    rc = copy_value(value, dest, size);
    return false;
  });
  if (!found && ferror(f)) errno = EINVAL;
  fclose(f);
  return rc;
}

}  // namespace

// Splits in place: "  Port = 25 \n" gives name "Port" and value "25", both trimmed. A line whose
// first non-blank byte is '#', or that has no '=', is no setting; "=x" gives an empty name.
bool config_split_setting(char* line, char** name, char** value) {
  char* p = line;
  while (is_blank(static_cast<unsigned char>(*p))) ++p;
  if (*p == '#') return false;
  char* eq = strchr(p, '=');
  if (!eq) return false;
  char* end = eq;
  while (end > p && is_blank(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  char* v = eq + 1;
  while (is_blank(static_cast<unsigned char>(*v))) ++v;
  char* vend = v + strlen(v);
  while (vend > v && is_blank(static_cast<unsigned char>(vend[-1]))) --vend;
  *vend = '\0';
  *name = p;
  *value = v;
  return true;
}

std::string config_unquote(const char* value) {
  size_t len = strlen(value);
  if (len < 2 || value[0] != '"' || value[len - 1] != '"') return value;
  std::string out;
  const char* p = value + 1;
  const char* end = value + len - 1;
  while (p < end) {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    ++p;
    if (p >= end) break;
    // An octal escape takes every octal digit that follows and keeps the low 8 bits: \101 gives
    // 'A', and \1234 gives 668 & 0xff = 156.
    if (*p >= '0' && *p <= '7') {
      unsigned code = 0;
      while (p < end && *p >= '0' && *p <= '7') code = code * 8 + static_cast<unsigned>(*p++ - '0');
      out += static_cast<char>(code & 0xff);
      continue;
    }
    switch (*p) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: out += *p; break;
    }
    ++p;
  }
  return out;
}

// Tokens after the "{" are split on blanks, commas, CR, LF and "}". The first token naming this
// machine decides: true unless it has a "!". Without a match the line applies only when its last
// token was negated: "{!alpha}" applies on every other machine, "{alpha, beta}" on neither, "{}"
// nowhere.
bool config_conditional_applies(const char* line, bool (*names_this_machine)(const char*)) {
  std::string rest(line + 1);
  bool last_negated = false;
  bool any = false;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of(" ,\t}\r\n", i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) {
      std::string name = rest.substr(i, j - i);
      bool negated = name[0] == '!';
      if (negated) name.erase(0, 1);
      any = true;
      last_negated = negated;
      if (!name.empty() && names_this_machine(name.c_str())) return !negated;
    }
    i = j + 1;
  }
  return any && last_negated;
}


bool config_names_this_machine(const char* name) {
  if (compare_nocase(name, "localhost") == 0) return true;
  char host[256];
  if (get_host_name(host, sizeof host) == 0 && compare_nocase(name, host) == 0) return true;
  uint32_t addr;
  if (plat_parse_ipv4(name, &addr) == 0) {
    std::vector<uint32_t> mine;
    if (plat_ipv4_addresses(mine) == 0)
      for (uint32_t a : mine)
        if (a == addr) return true;
  }
  return false;
}

int config_lookup(const char* path, const char* name, char* dest, size_t size) {
  if (!path || !name || !dest) {
    errno = EINVAL;
    return -1;
  }
  // Only the exact path string of config.cf is cached; any other spelling of the same file is read
  // directly.
  if (strcmp(path, config_cf_path()) == 0 && !cache().loading)
    return cached_lookup(path, name, dest, size);
  return direct_lookup(path, name, dest, size);
}

int config_parse_int(const char* value, int& out) {
  const char* p = value;
  bool negative = *p == '-';
  if (negative) ++p;
  // Base detection: "0x" hexadecimal, a leading "0" octal, else decimal.
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  const char* digits = p;
  uint64_t n = 0;
  bool overflow = false;
  for (;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned d = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'z' ? c - 'a' + 10
                 : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                        : 99;
    if (d >= base) break;
    n = n * base + d;
    // Once n passes 32 bits the flag stays set, so later wrap-around of n cannot clear it; values
    // up to 0xffffffff pass and are converted through uint32_t.
    if (n > 0xffffffffu) overflow = true;
  }
  // "0x" with no digit after it converts nothing.
  bool converted = p > digits || (base == 10 && *digits == '\0' && !negative);
  bool clean_end = *p == '\0' || is_blank(static_cast<unsigned char>(*p));
  // "010" is 8 and "0x1F" is 31. "08" fails at the 8. "12 abc" gives 12, since only the byte after
  // the digits is checked. An empty value gives 0 with no error.
  if (value[0] != '\0' && (!converted || !clean_end || overflow)) {
    errno = overflow ? ERANGE : EINVAL;
    return -1;
  }
  uint32_t u = static_cast<uint32_t>(n);
  if (negative) u = 0u - u;
  out = static_cast<int>(u);
  return 0;
}

int config_int(const char* name, int dflt) {
  char value[64];
  // A value of 64 bytes or more fails the lookup and gives dflt without a warning.
  if (config_lookup(config_cf_path(), name, value, sizeof value) < 0) return dflt;
  int parsed;
  if (config_parse_int(value, parsed) < 0) {
    msglog("343 config.cf Warning: Integer variable %s has an unrecognized value: %s", name, value);
    return dflt;
  }
  return parsed;
}

int config_parse_bool(const char* value, bool& out) {
  // Only the first byte decides, except after 'O': "yes", "enable", "true" and "1" are true, "no",
  // "disable", "false" and "0" are false, and "on" and "off" need their second letter.
  switch (value[0]) {
    case '0': case 'D': case 'd': case 'F': case 'f': case 'N': case 'n':
      out = false;
      return 0;
    case '1': case 'E': case 'e': case 'T': case 't': case 'Y': case 'y':
      out = true;
      return 0;
    case 'O': case 'o':
      if (value[1] == 'N' || value[1] == 'n') {
        out = true;
        return 0;
      }
      if (value[1] == 'F' || value[1] == 'f') {
        out = false;
        return 0;
      }
      break;
  }
  errno = EINVAL;
  return -1;
}

bool config_bool(const char* name, bool dflt) {
  char value[64];
  if (config_lookup(config_cf_path(), name, value, sizeof value) < 0) return dflt;
  bool parsed;
  if (config_parse_bool(value, parsed) == 0) return parsed;
  msglog("343 config.cf Warning: Boolean variable %s has an unrecognized value: %s", name, value);
  return dflt;
}

char* config_text(const char* name, const char* dflt, char* dest, size_t size) {
  if (!dest || size == 0) return dest;
  if (config_lookup(config_cf_path(), name, dest, size) >= 0) return dest;
  // On a miss, or a value too long for dest, the default is copied instead, cut to size - 1 bytes.
  size_t len = dflt ? strnlen(dflt, size - 1) : 0;
  if (len) memcpy(dest, dflt, len);
  dest[len] = '\0';
  return dest;
}

void config_cache_drop() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  c.table.clear();
  c.loaded = false;
  c.checked = false;
  c.stamp = plat_file_stamp{0, 0, 0};
}

void config_cache_expire_check() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  // This forces a stat at the next lookup but keeps the table unless the file changed.
  c.checked = false;
}
