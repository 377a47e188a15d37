#include "support/nordapaths.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/msglog.h"
#include "support/platform/files.h"
#include "support/platform/registry.h"

namespace {

constexpr const char* kDefaultDir = "/Quellan/Firewall/sg";

[[noreturn]] void out_of_memory() {
  msglog("701 FATAL: can't allocate memory");
  exit(1);
}

char* dup_or_die(const char* s) {
  char* copy = strdup(s);
  if (!copy) out_of_memory();
  return copy;
}

void to_forward_slashes(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

// Keeps the first value computed for `slot` for the rest of the process.
// Two threads making the first call at once both compute it; the loser's
// copy (equal to the winner's) is released.
const char* keep(std::atomic<char*>& slot, char* value) {
  char* expected = nullptr;
  if (slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return value;
  free(value);
  return expected;
}

// A directory named by an environment variable, with forward slashes; null
// when the variable is not set.
char* from_environment(const char* variable) {
  const char* value = getenv(variable);
  if (!value) return nullptr;
  char* copy = dup_or_die(value);
  to_forward_slashes(copy);
  return copy;
}

// A directory named by the product's registry value `name`, with forward
// slashes; null when no product key holds it (or there is no registry).
char* from_registry(const char* name) {
  char value[260];
  if (plat_product_setting(name, value, sizeof value) != 0) return nullptr;
  to_forward_slashes(value);
  return dup_or_die(value);
}

// The "logdir" setting, when it names an existing local path.  A path
// beginning with two backslashes is a network share and is refused, and so
// is one on a network drive.  The path is tested as given, trailing
// separator included, so that a regular file followed by "/" does not pass;
// only the backslash, which is no separator here, is spelt as this system's
// separator for the test.
char* from_logdir_setting() {
  char value[260];
  config_text("logdir", nullptr, value, sizeof value);
  if (value[0] == '\0') return nullptr;
  if (value[0] == '\\' && value[1] == '\\') return nullptr;
  if (!plat_path_on_local_drive(value)) return nullptr;
  to_forward_slashes(value);
  if (!plat_path_exists(value)) return nullptr;
  size_t len = strlen(value);
  if (len > 1 && value[len - 1] == '/') value[len - 1] = '\0';
  return dup_or_die(value);
}

const char* kept_path(std::atomic<char*>& slot, const char* (*dir)(), const char* file) {
  char* value = slot.load(std::memory_order_acquire);
  if (value) return value;
  return keep(slot, const_cast<char*>(path_in_dir(dir, file)));
}

std::atomic<char*> g_config_dir{nullptr};
std::atomic<char*> g_log_dir{nullptr};
std::atomic<char*> g_config_cf{nullptr};
std::atomic<char*> g_configdir_lck{nullptr};
std::atomic<char*> g_machine_cf{nullptr};

}  // namespace

const char* config_dir() {
  char* value = g_config_dir.load(std::memory_order_acquire);
  if (value) return value;
  value = from_environment("NORDACONFIGDIR");
  if (!value) value = from_registry("ConfigDir");
  if (!value) value = dup_or_die(kDefaultDir);
  return keep(g_config_dir, value);
}

const char* log_dir() {
  char* value = g_log_dir.load(std::memory_order_acquire);
  if (value) return value;
  value = from_logdir_setting();
  if (!value) value = from_environment("NORDALOGDIR");
  if (!value) value = from_registry("LogDir");
  if (!value) value = dup_or_die(kDefaultDir);
  return keep(g_log_dir, value);
}

const char* path_in_dir(const char* (*dir)(), const char* file) {
  const char* d = dir();
  size_t dlen = strlen(d), flen = strlen(file);
  char* path = static_cast<char*>(malloc(dlen + 1 + flen + 1));
  if (!path) out_of_memory();
  memcpy(path, d, dlen);
  path[dlen] = '/';
  memcpy(path + dlen + 1, file, flen + 1);
  return path;
}

const char* config_cf_path() { return kept_path(g_config_cf, config_dir, "config.cf"); }
const char* configdir_lck_path() { return kept_path(g_configdir_lck, config_dir, "configdir.lck"); }
const char* machine_cf_path() { return kept_path(g_machine_cf, config_dir, "machine.cf"); }

char* copy_log_dir(char* buffer, size_t size) {
  if (size == 0) return buffer;
  const char* d = log_dir();
  size_t len = strnlen(d, size - 1);
  memcpy(buffer, d, len);
  buffer[len] = '\0';
  return buffer;
}

char* logfile_path(char* buffer, size_t size) {
  static const char kName[] = "/logfile";
  if (size < sizeof kName) {
    if (size) buffer[0] = '\0';
    return buffer;
  }
  copy_log_dir(buffer, size - 9);
  strcat(buffer, kName);
  return buffer;
}

bool config_dir_locked() { return plat_path_exists(configdir_lck_path()); }
