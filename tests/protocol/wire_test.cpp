// Request encoding and reply decoding, byte for byte, against a scripted
// server.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/emulator.h"
#include "common/testenv.h"
#include "peer.h"
#include "protocol/remote.h"

namespace {

using peer::Bytes;
using peer::Frame;
using peer::ReplyBody;
using peer::ScriptedPeer;
using peer::Seal;
using qmapi_test::LogWatch;

// Returns n bytes of b starting at from. Both bounds must lie within b.
std::string Text(const Bytes& b, size_t from, size_t n) {
  return std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
// Builds a 12-byte field like ReplyBody's: the decimal digits padded with zero bytes. For example,
// 384 (0600) gives "384" followed by nine zeros.
std::string Field(int v) {
  std::string f = std::to_string(v);
  f.resize(12, '\0');
  return f;
}

Bytes Ok(const Bytes&) { return Seal(ReplyBody(0, 0)); }

// Wraps a scripted peer with a client already connected to it. The destructor disconnects only
// when the connect succeeded.
struct Session {
  explicit Session(ScriptedPeer::Handler h = Ok) : server(std::move(h)) {
    fd = server.Connect();
    EXPECT_GE(fd, 0) << "errno " << errno;
  }
  ~Session() {
    if (fd >= 0) rem_disc(fd);
  }
  // Returns the newest request body recorded by the peer, so at least one request must have been
  // sent.
  Bytes Last() const { return server.Requests().back(); }
  ScriptedPeer server;
  int fd = -1;
};

TEST(Wire, OpenTranslatesLocalFlagsToWireBits) {
  struct Case {
    int local, wire;
  } cases[] = {{0x0000, 0x0000}, {0x0109, 0x0103}, {0x0301, 0x0013}, {0x8002, 0x0024},
               {0x8000, 0x0004}, {0x010B, 0x0123}, {0x0400 | 0x4000, 0x0000}};
  Session s;
  for (const Case& c : cases) {
    // An open request is 'C', then the translated flags field, then the mode field, then the name
    // with its zero byte. That is 1 + 24 + 7 bytes for "/var/f".
    ASSERT_EQ(rem_open(s.fd, "/var/f", c.local, 0600), 0);
    Bytes r = s.Last();
    ASSERT_EQ(r.size(), 1u + 24 + 7);
    EXPECT_EQ(r[0], 'C');
    EXPECT_EQ(Text(r, 1, 12), Field(c.wire)) << std::hex << c.local;
    EXPECT_EQ(Text(r, 13, 12), Field(384));
    EXPECT_EQ(Text(r, 25, 7), std::string("/var/f\0", 7));
  }
}

TEST(Wire, RequestBodies) {
  Session s;
  struct stat st;
  char area[8];
  rem_stat(s.fd, "/a/b", &st);
  // A stat request carries its name without a terminator. A system request, by contrast, includes
  // the command's zero byte.
  EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), "G/a/b");  // no zero byte
  rem_system(s.fd, "ls -1");
  EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), std::string("Jls -1\0", 7));
  rem_read(s.fd, area, 8);
  EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), "E" + Field(8));
  rem_write(s.fd, "xyz", 3);
  EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), "F" + Field(3) + "xyz");
  rem_lseek(s.fd, -20, 2);
  EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), "H" + Field(-20) + Field(2));
  // Close, gwstart and ping each send only their one request letter.
  for (auto [fn, code] : {std::pair<int (*)(int), char>{rem_close, 'D'}, {rem_gwstart, 'I'}, {rem_ping, 'K'}}) {
    fn(s.fd);
    EXPECT_EQ(Text(s.Last(), 0, s.Last().size()), std::string(1, code));
  }
}

TEST(Wire, NameAndCommandLimitsAreCheckedBeforeSending) {
  Session s;
  struct stat st;
  // A 3996-character name is accepted and travels with its zero byte, 3997 bytes, while 3997
  // characters is too long. The command limit is likewise 4146 characters, sent as 4147 bytes.
  const std::string name_ok(3996, 'n'), name_long(3997, 'n');
  const std::string cmd_ok(4146, 'c'), cmd_long(4147, 'c');

  EXPECT_EQ(rem_open(s.fd, name_ok.c_str(), 0, 0600), 0);
  EXPECT_EQ(s.Last().size(), 1u + 24 + 3997);
  EXPECT_EQ(rem_system(s.fd, cmd_ok.c_str()), 0);
  EXPECT_EQ(s.Last().size(), 1u + 4147);
  size_t sent = s.server.Requests().size();

  LogWatch log;
  errno = 0;
  EXPECT_EQ(rem_open(s.fd, name_long.c_str(), 0, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(rem_stat(s.fd, name_long.c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(rem_system(s.fd, cmd_long.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rem_ping(s.fd), 0);
  // None of the refused requests reached the server. The only new request is the ping.
  EXPECT_EQ(s.server.Requests().size(), sent + 1);  // only the ping
  std::string text = log.Text();
  EXPECT_NE(text.find("401 Internal error: Bad filename provided"), std::string::npos);
  EXPECT_NE(text.find("401 Internal error: system command too long"), std::string::npos);
}

// The data count comes from the reply's length, never from its retval.
TEST(Wire, DataRepliesCopyWhatTheyCarry) {
  // The retval says 5, but only 3 data bytes arrive, and 3 is what the read returns.
  Session s([](const Bytes&) { return Seal(ReplyBody(5, 0, "abc")); });
  char area[8] = {};
  EXPECT_EQ(rem_read(s.fd, area, 4), 3);
  EXPECT_STREQ(area, "abc");
}

TEST(Wire, SysdescTerminatesAFullReply) {
  // A reply of 4096 data bytes fills the first 4096 bytes of the buffer. The terminator goes at
  // index 4096, so the caller needs room for 4097 bytes.
  Session s([](const Bytes&) { return Seal(ReplyBody(4096, 0, std::string(4096, 'd'))); });
  std::string area(4097, 'x');
  EXPECT_EQ(rem_sysdesc(s.fd, area.data()), 4096);
  EXPECT_EQ(area[4095], 'd');
  EXPECT_EQ(area[4096], '\0');
}

// errno starts at 12345. The zero row then shows it is set to 0 on success, and the 2/27 row shows
// a non-negative result still sets it from errval. An errval with no translation, such as 3, is
// passed through unchanged.
TEST(Wire, ResultsAndTranslatedErrors) {
  struct Case {
    int retval, errval, result, err;
  } cases[] = {
      {0, 0, 0, 0},     {-1, 40, -1, ENOENT}, {-1, 1, -1, EACCES}, {-1, 3, -1, 3},
      {7, 0, 7, 0},     {-5, 49, -5, ESPIPE}, {2, 27, 2, ENAMETOOLONG},
      // A refusal without a reason still says that something went wrong.
      {-1, 0, -1, EPROTO},
  };
  for (const Case& c : cases) {
    Session s([&](const Bytes&) { return Seal(ReplyBody(c.retval, c.errval)); });
    errno = 12345;
    EXPECT_EQ(rem_ping(s.fd), c.result) << c.retval << "/" << c.errval;
    EXPECT_EQ(errno, c.err) << c.retval << "/" << c.errval;
    // A data reply with a negative retval returns it and copies nothing.
    char area[4] = {'k', 'k', 'k', 'k'};
    errno = 0;
    if (c.retval < 0) {
      // For a data reply with a negative retval, rem_hostname returns that value and leaves the
      // 'k' bytes in place.
      EXPECT_EQ(rem_hostname(s.fd, area), c.retval);
      EXPECT_EQ(area[0], 'k');
    }
  }
}

TEST(Wire, ShortRepliesAreRejected) {
  struct Case {
    Bytes reply;
    const char* message;
  } cases[] = {
      {Seal(Bytes(11, '0')), "401 Internal error: short packet - 31 bytes (rx_rem_result)"},
      {Seal(Bytes(12, '0')), "401 Internal error: short packet - no errval (rx_rem_result)"},
      {Seal(Bytes(23, '0')), "401 Internal error: short packet - no errval (rx_rem_result)"},
  };
  for (const Case& c : cases) {
    Session s([&](const Bytes&) { return c.reply; });
    LogWatch log;
    errno = 0;
    EXPECT_EQ(rem_ping(s.fd), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Contains(c.message)) << c.message << "\n" << log.Text();
  }
  Session s([](const Bytes&) { return Seal(Bytes(23, '0')); });
  LogWatch log;
  char area[16];
  errno = 0;
  // The same 23-byte body on a data request is logged by rx_rem_read as 43 bytes, counting the
  // header.
  EXPECT_EQ(rem_hostaddr(s.fd, area), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.Contains("401 Internal error: short packet - 43 bytes (rx_rem_read)"));
}

TEST(Wire, IntegrityFailures) {
  const uint8_t wrong_last[4] = {0xC1, 0x02, 0xE3, 0x05};
  Bytes wrong_digest = Seal(ReplyBody(0, 0));
  // Byte 30 is body byte 10, inside the retval field, so the digest no longer matches.
  wrong_digest[30] ^= 1;
  struct Case {
    Bytes reply;
    const char* message;
  } cases[] = {
      // The echo is checked first: its digest is right for the wrong echo.
      {Seal(ReplyBody(0, 0), wrong_last), "511 Management - Incorrect Challenge"},
      {wrong_digest, "510 Management - Incorrect Data Checksum"},
  };
  for (const Case& c : cases) {
    Session s([&](const Bytes&) { return c.reply; });
    LogWatch log;
    errno = 0;
    EXPECT_EQ(rem_ping(s.fd), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    char area[16];
    errno = 0;
    EXPECT_EQ(rem_hostaddr(s.fd, area), -1);
    EXPECT_EQ(errno, EACCES);
  }
}

TEST(Wire, StatRepliesMustHoldTwelveBytes) {
  struct Case {
    Bytes reply;
    int err;
    const char* message;
  } cases[] = {
      {Seal(ReplyBody(0, 0, std::string(16, '\0'))), EINVAL, "short packet - 16 bytes (rx_rem_stat)"},
      {Seal(ReplyBody(0, 0, std::string(11, '\0'))), EINVAL, "short packet - 11 bytes (rx_rem_stat)"},
      {Seal(ReplyBody(0, 0)), EINVAL, nullptr},
      {Seal(ReplyBody(-1, 40)), ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    Session s([&](const Bytes&) { return c.reply; });
    LogWatch log;
    struct stat st;
    errno = 0;
    EXPECT_EQ(rem_stat(s.fd, "/x", &st), -1);
    EXPECT_EQ(errno, c.err);
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("rx_rem_stat")) << log.Text();
    }
  }
  // Size, time and mode, most significant byte first.
  Session s([](const Bytes&) {
    // 00 01 11 70 is 70000 and 38 6D 43 80 is 946684800. The mode comes out as 0x81A4, which is
    // 0100644.
    const char data[12] = {0x00, 0x01, 0x11, 0x70, 0x38, 0x6D, 0x43, char(0x80), char(0x81), char(0xA4), 0, 0};
    return Seal(ReplyBody(0, 0, std::string(data, 12)));
  });
  struct stat st;
  ASSERT_EQ(rem_stat(s.fd, "/x", &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(st.st_mtime, 946684800);
  EXPECT_EQ(st.st_mode, 0100644u);
}

TEST(Wire, ServerClosingDuringAReply) {
  {
    // An empty reply closes the connection. A ping then fails with EPIPE and logs a "net read
    // failed" warning, while a data request gets EPIPE without that log line.
    Session s([](const Bytes&) { return Bytes(); });
    LogWatch log;
    errno = 0;
    EXPECT_EQ(rem_ping(s.fd), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(log.Contains("301 Internal warning: net read failed (line ")) << log.Text();
  }
  {
    Session s([](const Bytes&) { return Bytes(); });
    LogWatch log;
    char area[16];
    errno = 0;
    EXPECT_EQ(rem_hostaddr(s.fd, area), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(log.Contains("net read failed")) << log.Text();
  }
}

// Replies whose frame cannot be trusted end the connection: the request
// fails at once (no wait for bytes that will never come), and so does every
// later one, with the same errno.
TEST(Wire, UntrustworthyReplyFramesBreakTheConnection) {
  // The 30-second timeout in the config means any wait for more bytes would overrun the 5 s bound
  // checked below.
  qmapi_test::WriteTestConfig("qmgmt.timeout = 30\n");
  const Bytes good = Frame(Seal(ReplyBody(0, 0)));
  Bytes two = good;
  two.insert(two.end(), good.begin(), good.end());
  struct Case {
    const char* name;
    Bytes wire;
    int err;
  } cases[] = {
      {"length beyond the frame limit", {0x00, 0x01, 0x00, 0x00}, EPROTO},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xF0}, EPROTO},
      {"a second reply after the first", two, EPROTO},
  };
  for (const Case& c : cases) {
    Session s([&](const Bytes&) { return c.wire; });
    // Set after the session connects, so the challenge has already gone out framed. Only the
    // handler's replies go out raw.
    s.server.raw_replies = true;
    LogWatch log;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(rem_ping(s.fd), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(rem_fault_of(s.fd), rem_fault::invalid_reply) << c.name;
    EXPECT_TRUE(log.Contains("401 Internal error: ")) << c.name << "\n" << log.Text();
    // The second ping must fail with the same errno without reaching the server, so the request
    // count must stay the same.
    size_t asked = s.server.Requests().size();
    errno = 0;
    EXPECT_EQ(rem_ping(s.fd), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(s.server.Requests().size(), asked) << c.name << ": sent on a broken connection";
  }
  qmapi_test::ClearTestConfig();
}

}  // namespace
