// qmc's log commands against an emulated firewall whose log grows.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "logwriter.h"
#include "qmc_run.h"

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;

namespace {

// The host name becomes the "system" of each record, checked as "fw-test" below.
qmsim::Options Named(const std::string& host) {
  qmsim::Options o;
  o.host_name = host;
  return o;
}

class QmcLog : public ::testing::Test {
 protected:
  // Records 1 to 40 exist before any test runs.
  QmcLog() : writer(fw.server().log_writer()) { writer.Append(40); }
  // Expected texts come from the writer's own description of record seq, so the checks follow
  // whatever the writer produces.
  static std::string Text(uint64_t seq) { return qmsim::LogWriter::Describe(seq).text; }

  // fw is declared before writer and so is constructed first, as writer's initializer needs
  // fw.server(). Swapping the two fields would bind writer to a firewall not yet built.
  Firewall fw{"pw", Named("fw-test")};
  qmsim::LogWriter& writer;
};

// With -n 2 only records 40 and 39 appear, 40 first, and 38 does not.
TEST_F(QmcLog, ShowsNewestFirstOrFromTheStart) {
  Result newest = qmc_test::RunOn(fw, {"log", "show", "-n", "2"});
  ASSERT_EQ(newest.status, 0) << newest.err;
  size_t at40 = newest.out.find(Text(40)), at39 = newest.out.find(Text(39));
  ASSERT_NE(at40, std::string::npos) << newest.out;
  ASSERT_NE(at39, std::string::npos) << newest.out;
  EXPECT_LT(at40, at39);
  EXPECT_EQ(newest.out.find(Text(38)), std::string::npos);

  // --from-start turns the order round, so the first record is among the two shown.
  Result oldest = qmc_test::RunOn(fw, {"--json", "log", "show", "--from-start", "-n", "2"});
  ASSERT_EQ(oldest.status, 0) << oldest.err;
  EXPECT_EQ(oldest.out.front(), '[');
  EXPECT_TRUE(HasField(oldest.out, "number", "108")) << oldest.out;
  EXPECT_TRUE(HasField(oldest.out, "text", "\"" + Text(1) + "\"")) << oldest.out;
  EXPECT_TRUE(HasField(oldest.out, "system", "\"fw-test\"")) << oldest.out;
}

TEST_F(QmcLog, FiltersCombine) {
  // Every fourth record mentions a denied packet; those of "gated" are the
  // multiples of 12.
  Result r = qmc_test::RunOn(
      fw, {"--json", "log", "show", "-n", "0", "--grep", "DENIED", "--component", "gated"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every record 1 to 40 is checked both ways: exactly 12, 24 and 36 are present. All three
  // appear, so -n 0 does not cut the list here.
  for (int seq = 1; seq <= 40; ++seq) {
    bool expected = seq % 12 == 0;
    EXPECT_EQ(r.out.find("\"" + Text(seq) + "\"") != std::string::npos, expected) << seq;
  }
  // A time window that holds no record is status 0 with empty output, not an error.
  Result none = qmc_test::RunOn(fw, {"log", "show", "--since", "@0", "--until", "@1"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  // An unknown --type is a usage error, status 2.
  Result bad = qmc_test::RunOn(fw, {"log", "show", "--type", "loud"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("\"loud\" is not a type"), std::string::npos) << bad.err;
}

TEST_F(QmcLog, FollowDeliversNewRecordsUntilInterrupted) {
  qmc_test::Background follow(qmc_test::ArgsFor(fw, {"--json", "log", "follow", "-n", "1"}), {});
  // Waiting for record 40 makes sure follow is running before new records are appended.
  ASSERT_TRUE(follow.WaitFor(Text(40), 20000)) << follow.out();
  // Appends records 41 to 43.
  writer.Append(3);
  ASSERT_TRUE(follow.WaitFor(Text(43), 20000)) << follow.out();
  Result r = follow.Stop(SIGINT, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(Text(39)), std::string::npos);
  // One object a line, each naming the firewall.
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  // -n 1 starts at record 40, then 41 to 43 follow: four lines, and 39 never appears.
  EXPECT_EQ(lines, 4u) << r.out;
  EXPECT_TRUE(HasField(r.out, "host", "\"" + fw.host() + "\"")) << r.out;
}

TEST_F(QmcLog, FollowEndsWhenTheFirewallGoesAway) {
  qmc_test::Background follow(qmc_test::ArgsFor(fw, {"log", "follow", "-n", "1"}), {});
  ASSERT_TRUE(follow.WaitFor(Text(40), 20000)) << follow.out();
  // Stops the emulated firewall while follow is still connected.
  fw.server().Stop();
  // Signal 0 only waits: the connection's probe notices the loss.
  Result r = follow.Stop(0, 30000);
  // Losing the firewall is status 3, and the message starts with the host's name.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find(fw.host() + ": "), std::string::npos) << r.err;
}

TEST_F(QmcLog, DateOfTheLog) {
  Result r = qmc_test::RunOn(fw, {"--json", "log", "date"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reported year is compared with the current year in local time.
  time_t now = time(nullptr);
  struct tm tmv;
#if defined(_WIN32)
  localtime_s(&tmv, &now);
#else
  localtime_r(&now, &tmv);
#endif
  EXPECT_TRUE(HasField(r.out, "year", std::to_string(tmv.tm_year + 1900))) << r.out;
  // The log's file is the path the writer writes to.
  EXPECT_TRUE(HasField(r.out, "file", "\"" + writer.path() + "\"")) << r.out;
}

}  // namespace
