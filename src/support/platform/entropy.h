// Operating-system sources for seeding the random generator: machine
// identifiers and a scratch file whose synchronised writes give timing
// jitter.  None of them is essential; each reports failure and the caller
// goes without it.
#pragma once

#include <cstddef>
#include <cstdint>

// An identifier of the file system holding the system's root: 0 and the
// id, or -1 when it cannot be read or is zero.
int plat_root_fs_id(uint32_t* id);

// Reads up to size bytes of the machine's persistent identifier (the
// contents of /etc/machine-id).  The byte count, or -1.
int plat_machine_id(char* buffer, size_t size);

// Whether the system offers a fast counter fit for timing jitter (on
// Windows the performance counter), and its low 32 bits.  Where it does not,
// the caller uses the microsecond clock instead.
bool plat_fast_counter_usable();
uint32_t plat_fast_counter_low();

// An anonymous temporary file, removed when it is closed.
struct plat_scratch_file;
plat_scratch_file* plat_scratch_open();  // null on failure
// Writes len bytes at the current position, flushes them and forces them to
// disk.  0, or -1 with errno set.
int plat_scratch_write_sync(plat_scratch_file* f, const void* data, size_t len);
void plat_scratch_rewind(plat_scratch_file* f);
void plat_scratch_close(plat_scratch_file* f);
