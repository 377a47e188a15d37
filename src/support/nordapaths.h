// Where the product's directories and well-known files are on this host.
// Each result is computed once and kept for the life of the process; callers
// must neither change nor free it.  Paths use forward slashes.
#pragma once

#include <cstddef>

// Sources, first found wins: the environment variable NORDACONFIGDIR, the
// product's registry value "ConfigDir", "/Quellan/Firewall/sg".
const char* config_dir();
// Sources: the "logdir" setting when it names an existing local path, then
// NORDALOGDIR, the registry value "LogDir", "/Quellan/Firewall/sg".
const char* log_dir();

// dir() + "/" + file, newly allocated and never released.
const char* path_in_dir(const char* (*dir)(), const char* file);

const char* config_cf_path();      // config_dir()/config.cf
const char* configdir_lck_path();  // config_dir()/configdir.lck
const char* machine_cf_path();     // config_dir()/machine.cf

// The log directory, at most size - 1 characters, always terminated.
char* copy_log_dir(char* buffer, size_t size);
// The log directory (at most size - 10 characters) followed by "/logfile".
char* logfile_path(char* buffer, size_t size);

// True while "configdir.lck" exists in the configuration directory.
bool config_dir_locked();
