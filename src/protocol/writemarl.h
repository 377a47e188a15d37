// The remote management protocol client: connections to a firewall's
// management services and the request catalogue.  Plain functions; each
// returns -1 with errno set on failure and never throws.
#pragma once

#include <sys/stat.h>

// Opens a management connection: TCP connect, then the challenge exchange in
// password mode, or the key negotiation when the server asks for it.
// Returns the connection descriptor (0 or more) or -1.
int rem_connect(const char* host, unsigned short port, const char* password);
// Sends the goodbye request and releases the connection; 0 or -1.
int rem_disc(int fd);

// Local open flags the file object passes to rem_open; rem_open translates
// them to wire bits.  The same values on every platform.
enum {
  REM_O_RDONLY = 0x0000,
  REM_O_WRONLY = 0x0001,
  REM_O_RDWR = 0x0002,
  REM_O_APPEND = 0x0008,
  REM_O_CREAT = 0x0100,
  REM_O_TRUNC = 0x0200,
  REM_O_BINARY = 0x8000,
};

// Buffer sizes of the information requests.
enum {
  REM_HOSTADDR_SIZE = 16,
  REM_HOSTNAME_SIZE = 257,
  REM_SYSDESC_SIZE = 4096,  // the area must hold 4097 bytes
};

int rem_open(int fd, const char* name, int flags, int mode);
int rem_close(int fd);
int rem_read(int fd, void* area, int count);
int rem_write(int fd, const void* data, int count);
int rem_stat(int fd, const char* name, struct stat* status);
long rem_lseek(int fd, long offset, int whence);
int rem_gwstart(int fd);
int rem_system(int fd, const char* command);
int rem_ping(int fd);
int rem_hostaddr(int fd, char* area);
int rem_hostname(int fd, char* area);
int rem_sysdesc(int fd, char* area);
