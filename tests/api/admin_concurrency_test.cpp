// Threads sharing one FirewallAdmin while its monitor probes, and several
// objects connected to one firewall at once: every request gets its own
// reply, files opened by different threads take turns, and each object
// keeps to its own connection.  CI runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"

namespace admin_test {
namespace {

constexpr int kThreads = 3;
constexpr int kRounds = 6;

// A file per thread, each with a size and content of its own.
std::string Content(int i) { return std::string(100 + 37 * i, static_cast<char>('a' + i)); }
std::string Name(int i) { return "concurrent-" + std::to_string(i); }

// Reads a whole remote file through its own FirewallFile; empty on failure.
std::string ReadAll(const FirewallAdmin& admin, const std::string& path) {
  FirewallFile f(admin);
  if (!f.FOpen(path, "r")) return "";
  std::string data;
  char buf[64];  // small, so that each read is several requests
  for (int n; (n = f.FRead(buf, sizeof buf)) > 0;) data.append(buf, n);
  return f.FClose() ? data : "";
}

class ConcurrencyTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    for (int i = 0; i < kThreads; ++i) qmapi_test::WriteFile(Local(Name(i)), Content(i));
  }
};

TEST_P(ConcurrencyTest, ThreadsShareOneObjectWhileTheMonitorProbes) {
  ASSERT_TRUE(admin_.SetKeepalive(1));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        struct stat st {};
        if (!admin_.FStat(Remote(Name(t)), st) ||
            st.st_size != static_cast<off_t>(Content(t).size()))
          ++wrong;
        if (ReadAll(admin_, Remote(Name(t))) != Content(t)) ++wrong;
        if (admin_.FExists(Remote("missing"))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
}

TEST_P(ConcurrencyTest, SeveralObjectsAtOnce) {
  std::atomic<int> wrong{0};
  std::mutex connecting;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        FirewallAdmin mine;
        {
          // Connects take turns: two description reads at the same moment
          // share the firewall's scratch file.  Everything after runs at once.
          std::lock_guard<std::mutex> turn(connecting);
          if (!mine.Connect("127.0.0.1", emu_->password(), emu_->port())) {
            ++wrong;
            return;
          }
        }
        if (ReadAll(mine, Remote(Name(t))) != Content(t)) ++wrong;
        struct stat st {};
        if (!mine.FStat(Remote(Name(t)), st) || st.st_size != static_cast<off_t>(Content(t).size()))
          ++wrong;
        if (!mine.Disconnect()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, ConcurrencyTest,
                         ::testing::Values(Variant{qmsim::Personality::Unix, Protection::Password},
                                           Variant{qmsim::Personality::Unix,
                                                   Protection::NegotiatedRc2}),
                         VariantName);

}  // namespace
}  // namespace admin_test
