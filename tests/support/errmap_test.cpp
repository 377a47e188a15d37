// The system-error and socket-error tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/errmap.h"

namespace {

// Each case pairs an input code with the errno value errmap_system_error must return; the 0 and
// 9999 rows show that codes outside the table fall back to EINVAL.
TEST(ErrmapTest, SystemErrors) {
  struct Case {
    unsigned long code;
    int err;
  } cases[] = {
      {1, EINVAL},  {2, ENOENT},    {5, EACCES},     {6, EBADF},     {8, ENOMEM},
      {14, EINVAL}, {17, EXDEV},    {19, EACCES},    {30, EACCES},   {36, EACCES},
      {37, EINVAL}, {80, EEXIST},   {109, EPIPE},    {112, ENOSPC},  {145, ENOTEMPTY},
      {183, EEXIST}, {187, EINVAL}, {188, ENOEXEC},  {190, ENOEXEC}, {202, ENOEXEC},
      {203, EINVAL}, {206, ENOENT}, {1816, ENOMEM},  {0, EINVAL},    {9999, EINVAL},
  };
  // The code is streamed after the check so that a failing row names its input.
  for (const Case& c : cases) EXPECT_EQ(errmap_system_error(c.code), c.err) << c.code;
}

TEST(ErrmapTest, SetErrnoKeepsSocketCodes) {
  // 10060 reaches errno unchanged, while 5 goes through the system table to EACCES and the
  // unlisted 9999 becomes EINVAL.
  errmap_set_errno(10060);
  EXPECT_EQ(errno, 10060);
  errmap_set_errno(5);
  EXPECT_EQ(errno, EACCES);
  errmap_set_errno(9999);
  EXPECT_EQ(errno, EINVAL);
}

// The socket codes that the layers above test by their C names; a code
// without such a name stays as it is, so that its text still applies.
TEST(ErrmapTest, SocketErrorsAsCNames) {
  struct Case {
    int code;
    int err;
  } cases[] = {
      {10004, EINTR},        {10035, EWOULDBLOCK},  {10036, EINPROGRESS}, {10040, EMSGSIZE},
      {10053, ECONNABORTED}, {10054, ECONNRESET},   {10055, ENOBUFS},     {10057, ENOTCONN},
      {10058, ESHUTDOWN},    {10060, ETIMEDOUT},    {10061, ECONNREFUSED}, {10065, EHOSTUNREACH},
      {10093, 10093},        {11001, 11001},        {10059, 10059},
  };
  // The last row (10093, 11001, 10059) expects each code back unchanged, because these have no C
  // name to map to.
  for (const Case& c : cases) EXPECT_EQ(errmap_socket_error(c.code), c.err) << c.code;
}

TEST(ErrmapTest, SocketErrorTexts) {
  // socket_error_text writes into the caller's buffer and returns a pointer that EXPECT_STREQ
  // reads; 64 bytes holds every expected text here.
  char buf[64];
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {10004, "Interrupted function call."},
      {10035, "Resource temporarily unavailable."},
      {10036, "Operation now in progress."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10065, "No route to host."},
      {10093, "Successful WSAStartup not yet performed."},
      {11001, "Host not found."},
      {11004, "Valid name, no data record of requested type."},
      {10062, "Unknown error: 10062"},
      {0, "Unknown error: 0"},
  };
  // Codes without an entry, such as 10062 and 0, give "Unknown error: " followed by the decimal
  // code.
  for (const Case& c : cases) EXPECT_STREQ(socket_error_text(c.code, buf, sizeof buf), c.text);

  // Every listed code has its own text, ending with a full stop.
  std::vector<int> codes = {6, 8, 87, 995, 996, 997, 10004, 10013, 10014, 10022, 10024};
  // Adds the 24 codes from 10035 through 10058 inclusive.
  for (int c = 10035; c <= 10058; ++c) codes.push_back(c);
  for (int c : {10060, 10061, 10064, 10065, 10067, 10091, 10092, 10093, 10101, 10104, 10105,
                10106, 10107, 11001, 11002, 11003, 11004})
    codes.push_back(c);
  // 11 listed codes, plus 24 from the range, plus 17 from the second list, makes 52; this confirms
  // the list before the texts are checked.
  ASSERT_EQ(codes.size(), 52u);
  std::set<std::string> texts;
  for (int c : codes) {
    std::string t = socket_error_text(c, buf, sizeof buf);
    // rfind at position 0 is a prefix test, so npos means the text does not start with "Unknown"
    // and the code has its own entry.
    EXPECT_EQ(t.rfind("Unknown", 0), std::string::npos) << c;
    EXPECT_EQ(t.back(), '.') << c;
    texts.insert(t);
  }
  // texts is a set, so equal sizes mean no two codes share a text.
  EXPECT_EQ(texts.size(), codes.size());
}

// Each thread asks for its own unknown code, 20000+t, into its own stack buffer; a text carrying
// another thread's number would be counted in bad[t].
TEST(ErrmapTest, UnknownTextsAreNotSharedBetweenThreads) {
  std::vector<std::thread> threads;
  // Each thread touches only its own slot, so no lock is needed, and the slots are read only after
  // every join.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      char buf[64];
      for (int i = 0; i < 2000; ++i) {
        int code = 20000 + t;
        std::string expected = "Unknown error: " + std::to_string(code);
        if (expected != socket_error_text(code, buf, sizeof buf)) ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
}

TEST(ErrmapTest, ErrnoTexts) {
  char buf[128];
  // Zero and negative values are formatted as "Error N" instead of going to strerror.
  EXPECT_STREQ(errno_text(0, buf, sizeof buf), "Error 0");
  EXPECT_STREQ(errno_text(-4, buf, sizeof buf), "Error -4");
  EXPECT_STREQ(errno_text(ENOENT, buf, sizeof buf), strerror(ENOENT));
  // A socket code passed to errno_text is answered from the socket text table.
  EXPECT_STREQ(errno_text(10061, buf, sizeof buf), "Connection refused.");
  char tiny[6];
  // With 6 bytes, "Error 0" is cut to five characters plus the terminator, which leaves "Error".
  EXPECT_STREQ(errno_text(0, tiny, sizeof tiny), "Error");
}

}  // namespace
