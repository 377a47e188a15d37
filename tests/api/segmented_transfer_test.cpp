// Segmented, resumable transfers end to end against the emulator: the copy
// equals its source byte for byte, also after a cut connection and a
// resume; a changed source is not resumed; an older firewall that refuses
// large blocks and further connections still gets the file; a cancel ends
// the transfer within a second.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "admin_fixture.h"
#include "common/fault_proxy.h"
#include "qmapi/qmtransfer.h"

namespace {

using qmapi_test::RandomBytes;
using qmapi_test::ReadFile;
using qmapi_test::WriteFile;
namespace fs = std::filesystem;

constexpr size_t kSize = 3 * 1024 * 1024 + 12345;
// Through the fault proxy: four segments of 512 KiB, one of them cut after
// 300 KB.
constexpr size_t kCutSize = 2 * 1024 * 1024;
constexpr uint64_t kCutAt = 300 * 1024;

class SegmentedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Push records its state in the user's state directory.
    setenv("XDG_STATE_HOME", qmapi_test::MakeTempDir("state").c_str(), 1);
    local_ = qmapi_test::MakeTempDir("xfer");
  }
  void TearDown() override { admin_.Disconnect(); }

  // Starts the emulator and connects, through a fault proxy when asked.
  void Start(qmsim::Options options = {}, bool proxied = false) {
    options.command_view = qmsim::CommandView::RootAsSlash;
    emu_ = std::make_unique<qmapi_test::Emulator>(std::move(options));
    unsigned short port = emu_->port();
    if (proxied) {
      proxy_ = std::make_unique<qmapi_test::FaultProxy>(emu_->port());
      port = proxy_->port();
    }
    ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_->password(), port)) << errno;
    ASSERT_TRUE(admin_.GetFirewallInfo(info_));
  }
  std::string Remote(const std::string& name) const { return info_.m_ConfigDir + "/" + name; }
  std::string OnFirewall(const std::string& name) const {
    return emu_->layout().state + "/" + name;
  }
  std::string Local(const std::string& name) const { return local_ + "/" + name; }

  // Copies "src" to "dst" the one way or the other.
  bool Move(bool push, const QMAPI::TransferOptions& o) {
    return push ? transfer_->Push(Local("src"), Remote("dst"), o)
                : transfer_->Pull(Remote("src"), Local("dst"), o);
  }
  void WriteSource(bool push, const std::string& data) {
    WriteFile(push ? Local("src") : OnFirewall("src"), data);
  }
  std::string Destination(bool push) { return ReadFile(push ? OnFirewall("dst") : Local("dst")); }

  std::unique_ptr<qmapi_test::Emulator> emu_;
  std::unique_ptr<qmapi_test::FaultProxy> proxy_;
  FirewallAdmin admin_;
  FirewallSystemInfo info_;
  std::unique_ptr<FirewallTransfer> transfer_ = std::make_unique<FirewallTransfer>(admin_);
  std::string local_;
};

TEST_F(SegmentedTransferTest, CopiesByteForByteOverSegments) {
  struct Case {
    bool push;
    char negotiate;
    int segments;
    size_t size;
  } cases[] = {{false, 0, 4, kSize},  {true, 0, 4, kSize}, {false, 'D', 16, kSize},
               {true, 'R', 3, kSize}, {true, 0, 4, 0},     {false, 0, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "push " << c.push << " mode " << int(c.negotiate)
                                    << " segments " << c.segments << " size " << c.size);
    qmsim::Options o;
    o.negotiate = c.negotiate;
    Start(o);
    const std::string data = RandomBytes(c.size, 7);
    WriteSource(c.push, data);
    if (c.push) WriteFile(OnFirewall("dst"), "old");
    QMAPI::TransferOptions opt;
    opt.segments = c.segments;
    unsigned long long last = 0, calls = 0;
    opt.progress = [&](unsigned long long done, unsigned long long total) {
      EXPECT_GE(done, last);
      EXPECT_EQ(total, c.size);
      last = done;
      ++calls;
      return true;
    };
    ASSERT_TRUE(Move(c.push, opt)) << errno;
    EXPECT_TRUE(Destination(c.push) == data);
    EXPECT_EQ(last, c.size);
    // One connection per segment, and no segment below 256 KiB.
    const uint64_t expected_connections =
        c.size == 0 ? 0 : std::clamp<uint64_t>(c.size / (256 * 1024), 1, c.segments);
    EXPECT_EQ(static_cast<uint64_t>(transfer_->Connections()), expected_connections);
    EXPECT_EQ(emu_->server().ConnectionCount(), 1 + expected_connections);
    // Nothing left beside the copy on either side.
    for (const auto& e : fs::directory_iterator(local_))
      EXPECT_EQ(e.path().filename().string().find(".qmpart"), std::string::npos) << e.path();
    for (const auto& e : fs::directory_iterator(emu_->layout().state))
      EXPECT_EQ(e.path().filename().string().find(".qmpart"), std::string::npos) << e.path();
    admin_.Disconnect();
    fs::remove(Local("src"));
    fs::remove(Local("dst"));
  }
}

// A connection cut in the middle fails the transfer and keeps what came;
// the resume moves only the rest and compares equal.
TEST_F(SegmentedTransferTest, ResumesAfterACut) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "pull");
    Start({}, true);
    const std::string data = RandomBytes(kCutSize, 11);
    WriteSource(push, data);
    // The second connection is the transfer's first.
    qmapi_test::Fault cut;
    cut.kind = qmapi_test::FaultKind::kCut;
    cut.direction = push ? qmapi_test::Direction::kToServer : qmapi_test::Direction::kToClient;
    cut.offset = kCutAt;
    cut.connection = 2;
    proxy_->SetFault(cut);
    QMAPI::TransferOptions opt;
    opt.segments = 4;
    std::string leftover;
    bool ok = push ? transfer_->Push(Local("src"), Remote("dst"), opt, &leftover)
                   : transfer_->Pull(Remote("src"), Local("dst"), opt);
    ASSERT_FALSE(ok);
    if (push) {
      EXPECT_FALSE(leftover.empty());
    }
    EXPECT_FALSE(fs::exists(push ? OnFirewall("dst") : Local("dst")));

    proxy_->SetFault({});
    opt.resume = true;
    ASSERT_TRUE(Move(push, opt)) << errno;
    EXPECT_TRUE(Destination(push) == data);
    EXPECT_GT(transfer_->Resumed(), 0u);
    EXPECT_LT(transfer_->Resumed(), kCutSize);
    admin_.Disconnect();
    proxy_.reset();
  }
}

// A resume checks that the source is the one of the interrupted transfer:
// its size and time, and the last bytes of every part already moved.
TEST_F(SegmentedTransferTest, AChangedSourceIsNotResumed) {
  enum class Change { time, tail_only };
  struct Case {
    bool push;
    Change change;
  } cases[] = {{false, Change::time},
               {false, Change::tail_only},
               {true, Change::time},
               {true, Change::tail_only}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "push " << c.push << " change " << int(c.change));
    Start({}, true);
    std::string data = RandomBytes(kCutSize, 13);
    WriteSource(c.push, data);
    const std::string source = c.push ? Local("src") : OnFirewall("src");
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    qmapi_test::Fault cut;
    cut.kind = qmapi_test::FaultKind::kCut;
    cut.direction = c.push ? qmapi_test::Direction::kToServer : qmapi_test::Direction::kToClient;
    cut.offset = kCutAt;
    cut.connection = 2;
    proxy_->SetFault(cut);
    QMAPI::TransferOptions opt;
    opt.segments = 4;
    ASSERT_FALSE(Move(c.push, opt));
    proxy_->SetFault({});

    for (char& b : data) b = static_cast<char>(b ^ 0x5a);
    WriteSource(c.push, data);
    if (c.change == Change::tail_only) {
      struct utimbuf times {
        before.st_atime, before.st_mtime
      };
      ASSERT_EQ(::utime(source.c_str(), &times), 0);
    } else {
      struct utimbuf times {
        before.st_atime, before.st_mtime + 10
      };
      ASSERT_EQ(::utime(source.c_str(), &times), 0);
    }
    opt.resume = true;
    EXPECT_FALSE(Move(c.push, opt));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_FALSE(fs::exists(c.push ? OnFirewall("dst") : Local("dst")));
    admin_.Disconnect();
    proxy_.reset();
    fs::remove(Local("dst"));
  }
}

// A firewall that refuses blocks above 4096 bytes and more than one
// management connection: the transfer runs over the admin's connection in
// 4096-byte blocks.
TEST_F(SegmentedTransferTest, FallsBackToOneConnectionAndSmallBlocks) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "pull");
    qmsim::Options o;
    o.scenario.max_block = 4096;
    o.scenario.max_connections = 1;
    Start(o);
    const std::string data = RandomBytes(600 * 1024 + 5, 17);
    WriteSource(push, data);
    qmapi_test::LogWatch log;
    QMAPI::TransferOptions opt;
    opt.segments = 8;
    ASSERT_TRUE(Move(push, opt)) << errno;
    EXPECT_TRUE(Destination(push) == data);
    EXPECT_EQ(transfer_->Connections(), 1);
    EXPECT_EQ(transfer_->BlockSize(), 4096);
    EXPECT_TRUE(log.Contains("273 Transfer: the firewall refused a request of"));
    // The admin's connection is still in order.
    EXPECT_EQ(admin_.GetState(), QMAPI::connected);
    admin_.Disconnect();
  }
}

// A cancel from another thread ends a transfer stuck on a silent firewall
// within a second, with every connection closed.
TEST_F(SegmentedTransferTest, CancelEndsEveryConnectionWithinASecond) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "pull");
    Start();
    const std::string data = RandomBytes(kSize, 19);
    WriteSource(push, data);
    qmsim::Scenario quiet;
    quiet.silent_after_requests = 4;  // open, seek, a block or two, then nothing
    emu_->server().SetScenario(quiet);
    QMAPI::TransferOptions opt;
    opt.segments = 4;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancelled_at = std::chrono::steady_clock::now();
      transfer_->Cancel();
    });
    bool ok = Move(push, opt);
    auto ended = std::chrono::steady_clock::now();
    int err = errno;
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
    EXPECT_EQ(admin_.GetState(), QMAPI::connected);
    admin_.Disconnect();
  }
}

}  // namespace
