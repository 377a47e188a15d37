// The Windows platform layer where it differs from the POSIX one: socket
// errors as C error names, time-outs, refused connects seen through the
// exception set, UTF-8 paths, positional writes, and renames over files
// that are read-only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/testenv.h"
#include "support/platform/clock.h"
#include "support/platform/localfile.h"
#include "support/platform/net.h"
#include "support/platform/partfile.h"
#include "support/platform/stream.h"

// The public interface reports a firewall's files in struct stat: sizes
// beyond 2 GiB and times beyond 2038 need its 64-bit form.
static_assert(sizeof(((struct stat*)nullptr)->st_size) == 8);
static_assert(sizeof(((struct stat*)nullptr)->st_mtime) == 8);

namespace {

// A listening socket on 127.0.0.1 with a free port, made with the platform
// layer's calls only where it has them.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};

}  // namespace

extern "C" {
// From ws2_32, declared here so that the test sees no Windows header.
struct sockaddr;
int __stdcall bind(unsigned long long, const struct sockaddr*, int);
int __stdcall listen(unsigned long long, int);
int __stdcall getsockname(unsigned long long, struct sockaddr*, int*);
unsigned long long __stdcall accept(unsigned long long, struct sockaddr*, int*);
}

namespace {

Listener Listen() {
  Listener l;
  l.fd = plat_socket_tcp();
  if (l.fd < 0) return l;
  unsigned char sa[16] = {2, 0, 0, 0, 127, 0, 0, 1};  // AF_INET, port 0, 127.0.0.1
  int len = sizeof sa;
  if (bind(static_cast<unsigned>(l.fd), reinterpret_cast<sockaddr*>(sa), len) != 0 ||
      listen(static_cast<unsigned>(l.fd), 4) != 0 ||
      getsockname(static_cast<unsigned>(l.fd), reinterpret_cast<sockaddr*>(sa), &len) != 0) {
    plat_close_socket(l.fd);
    l.fd = -1;
    return l;
  }
  l.port = static_cast<uint16_t>(sa[2] << 8 | sa[3]);
  return l;
}

int Connect(uint16_t port) {
  int fd = plat_socket_tcp();
  if (fd < 0) return -1;
  uint32_t loopback;
  plat_parse_ipv4("127.0.0.1", &loopback);
  if (plat_connect_start(fd, loopback, port) < 0) {
    plat_close_socket(fd);
    return -1;
  }
  return fd;
}

TEST(PlatformNetTest, TimeoutsAndWouldBlockHaveTheirCNamesWindows) {
  Listener l = Listen();
  ASSERT_GE(l.fd, 0);
  int c = Connect(l.port);
  ASSERT_GE(c, 0);
  int s = static_cast<int>(accept(static_cast<unsigned>(l.fd), nullptr, nullptr));
  ASSERT_GE(s, 0);
  char buf[8];
  ASSERT_EQ(plat_set_recv_timeout(c, 200), 0);
  uint64_t start = plat_monotonic_ms();
  EXPECT_EQ(plat_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(plat_monotonic_ms() - start, 150u);
  ASSERT_EQ(plat_set_nonblocking(c, true), 0);
  EXPECT_EQ(plat_recv(c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The stream calls tell the socket from a file and pass data both ways.
  ASSERT_EQ(plat_stream_send(s, "ping", 4), 4);
  ASSERT_GT(plat_wait_readable(c, 5000), 0);
  EXPECT_EQ(plat_stream_recv(c, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  plat_close_socket(s);
  plat_close_socket(c);
  plat_close_socket(l.fd);
}

TEST(PlatformNetTest, RefusedConnectIsReadyWithECONNREFUSEDWindows) {
  Listener l = Listen();
  ASSERT_GE(l.fd, 0);
  uint16_t port = l.port;
  plat_close_socket(l.fd);  // nobody listens there now
  int c = plat_socket_tcp();
  ASSERT_GE(c, 0);
  ASSERT_EQ(plat_set_nonblocking(c, true), 0);
  uint32_t loopback;
  ASSERT_EQ(plat_parse_ipv4("127.0.0.1", &loopback), 0);
  int r = plat_connect_start(c, loopback, port);
  if (r == 1) {
    ASSERT_GT(plat_wait_writable(c, 5000), 0);
    EXPECT_EQ(plat_socket_error(c), ECONNREFUSED);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  plat_close_socket(c);
}

TEST(PlatformNetTest, NumericAddressesWindows) {
  plat_addr a{};
  ASSERT_EQ(plat_parse_ipv6("::1", &a), 0);
  EXPECT_EQ(a.family, plat_family::ipv6);
  EXPECT_EQ(a.bytes[15], 1);
  EXPECT_EQ(plat_parse_ipv6("127.0.0.1", &a), -1);
  uint32_t v4;
  EXPECT_EQ(plat_parse_ipv4("localhost", &v4), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(PlatformFilesTest, Utf8NamesPositionalWritesAndReplacingRenamesWindows) {
  std::string dir = qmapi_test::MakeTempDir("win");
  std::string path = dir + "/r\xc3\xa8gles-\xe2\x82\xac.part";
  int fd = plat_part_open(path.c_str(), true, nullptr);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(plat_part_pwrite(fd, "world", 5, 6), 0);
  ASSERT_EQ(plat_part_pwrite(fd, "hello ", 6, 0), 0);
  char buf[16] = {};
  EXPECT_EQ(plat_part_pread(fd, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(plat_part_pread(fd, buf, sizeof buf, 100), 0);
  EXPECT_EQ(plat_part_sync(fd), 0);
  plat_file_identity id;
  ASSERT_EQ(plat_identity_of_fd(fd, &id), 0);
  EXPECT_EQ(id.size, 11u);
  EXPECT_EQ(plat_local_close(fd), 0);

  // A staged copy replaces a destination that is read-only and keeps that.
  std::string dest = dir + "/dest.txt";
  ASSERT_EQ(plat_state_write(dest.c_str(), "old"), 0);
  ASSERT_EQ(_chmod(dest.c_str(), _S_IREAD), 0);
  plat_staged_file staged;
  ASSERT_EQ(plat_stage_begin(dest.c_str(), &staged), 0);
  ASSERT_EQ(plat_local_write(staged.fd, "new content", 11), 0);
  ASSERT_EQ(plat_stage_commit(&staged), 0) << errno;
  std::string content;
  ASSERT_EQ(plat_state_read(dest.c_str(), &content, 100), 0);
  EXPECT_EQ(content, "new content");
  EXPECT_NE(_access(dest.c_str(), 2), 0);  // still not writable
  _chmod(dest.c_str(), _S_IREAD | _S_IWRITE);

  // A directory is refused where a file is expected.
  EXPECT_EQ(plat_local_open_read(dir.c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(plat_stage_begin(dir.c_str(), &staged), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(plat_local_open_read((dir + "/missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat_part_remove((dir + "/missing").c_str()), 0);
}

TEST(PlatformFilesTest, AbsolutePathsAndStateDirectoryWindows) {
  std::string abs;
  ASSERT_EQ(plat_absolute_path("C:\\x\\y", &abs), 0);
  EXPECT_EQ(abs, "C:\\x\\y");
  ASSERT_EQ(plat_absolute_path("rel.txt", &abs), 0);
  EXPECT_EQ(abs.substr(1, 2), ":\\");
  EXPECT_EQ(abs.substr(abs.size() - 8), "\\rel.txt");
  std::string dir;
  ASSERT_EQ(plat_user_state_dir(&dir), 0);
  EXPECT_TRUE(plat_is_directory(dir.c_str()));
}

}  // namespace
