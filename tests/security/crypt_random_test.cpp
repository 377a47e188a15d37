// The process-wide random generator: output blocks and the counter, the
// periodic stir, seeding (and its optional message), and a forked child.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "security/crypt_random.h"
#include "security/crypt_random_internal.h"
#include "security/crypto_testutil.h"

namespace {

using crypto_test::ToHex;

// Snapshot copies the generator's state through crypt_random_get_snapshot, so tests can compare
// the fields before and after a draw.
crypt_random_snapshot Snapshot() {
  crypt_random_snapshot s;
  crypt_random_get_snapshot(&s);
  return s;
}

// The block the generator must compute: MD5 over the pool and the counter.
std::string ExpectedBlock(const uint8_t pool[48], uint32_t counter) {
  // The 52-byte input is the 48-byte pool followed by the counter in little-endian order. For
  // example, counter 1024 (0x400) appends the bytes 00 04 00 00. The digest comes back as
  // lowercase hex, so it compares directly with ToHex of the snapshot's block.
  uint8_t in[52], d[16];
  std::memcpy(in, pool, 48);
  for (int i = 0; i < 4; ++i) in[48 + i] = static_cast<uint8_t>(counter >> (8 * i));
  unsigned n = 0;
  EVP_Digest(in, sizeof(in), d, &n, EVP_md5(), nullptr);
  return ToHex(d, 16);
}

// Reads word i (0 to 3) of the 16-byte block as little-endian, so it matches the value random_word
// returns for that slot.
uint32_t BlockWord(const crypt_random_snapshot& s, int i) {
  return static_cast<uint32_t>(s.block[4 * i]) | s.block[4 * i + 1] << 8 |
         s.block[4 * i + 2] << 16 | static_cast<uint32_t>(s.block[4 * i + 3]) << 24;
}

// The first draw returns word 0 and leaves index at 1. The next three draws return words 1 to 3
// without moving the counter. The fifth draw computes a new block at counter+1 from the same pool
// and returns its word 0.
TEST(CryptRandom, FourWordsPerBlockThenANewCounter) {
  const uint32_t w0 = random_word(1023, 2);  // seeds on first use
  const crypt_random_snapshot s = Snapshot();
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.owner_pid, static_cast<int32_t>(getpid()));
  EXPECT_EQ(s.fast_counter, 0);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(ToHex(s.block, 16), ExpectedBlock(s.pool, s.counter));
  EXPECT_EQ(w0, BlockWord(s, 0));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(random_word(1023, 2), BlockWord(s, i)) << i;
    EXPECT_EQ(Snapshot().counter, s.counter);
  }
  const uint32_t w4 = random_word(1023, 2);
  const crypt_random_snapshot t = Snapshot();
  EXPECT_EQ(t.counter, s.counter + 1);
  EXPECT_EQ(t.index, 1);
  EXPECT_EQ(ToHex(t.pool, 48), ToHex(s.pool, 48)) << "no stir between these blocks";
  EXPECT_EQ(ToHex(t.block, 16), ExpectedBlock(t.pool, t.counter));
  EXPECT_EQ(w4, BlockWord(t, 0));
}

TEST(CryptRandom, PoolStirredEvery1024thBlock) {
  random_word(1023, 2);
  // set_counter also empties the block, so the next draw computes a fresh block with the counter
  // advanced to 1023.
  crypt_random_set_counter(1022);
  random_word(1023, 2);  // block 1023: no stir
  const crypt_random_snapshot before = Snapshot();
  EXPECT_EQ(before.counter, 1023u);
  random_word(1023, 2);  // same block
  crypt_random_set_counter(1023);
  // 1024 is a multiple of 1024, so the pool is stirred before this block. A new 16-byte digest
  // enters at the front, the old first 32 bytes move to offsets 16 to 47, and the last 16 are
  // dropped.
  random_word(1023, 2);  // block 1024: stirred first
  const crypt_random_snapshot after = Snapshot();
  EXPECT_EQ(after.counter, 1024u);
  EXPECT_NE(ToHex(after.pool, 16), ToHex(before.pool, 16));
  EXPECT_EQ(ToHex(after.pool + 16, 32), ToHex(before.pool, 32)) << "oldest digest dropped";
  EXPECT_EQ(ToHex(after.block, 16), ExpectedBlock(after.pool, 1024));
}

TEST(CryptRandom, SeedingLogsOnlyWhenAsked) {
  qmapi_test::ClearTestConfig();
  crypt_random_unseed();
  {
    qmapi_test::LogWatch log;
    // Read after unseeding. Seeding itself may use up counter values, hence the test uses GE
    // rather than an exact count.
    const uint32_t before = Snapshot().counter;
    random_word(1023, 2);
    EXPECT_EQ(Snapshot().level, 2);
    EXPECT_GE(Snapshot().counter, before + 1) << "seeding counts";
    // The seeding message is checked only by its prefix, so any timing value passes.
    EXPECT_FALSE(log.Contains("120 random")) << log.Text();
  }
  qmapi_test::WriteTestConfig("random.init_msg = on\n");
  crypt_random_unseed();
  {
    qmapi_test::LogWatch log;
    random_word(1023, 2);
    static const std::regex line("120 random Info: initialized random number generator in [0-9]+ ms");
    EXPECT_TRUE(std::regex_search(log.Text(), line)) << log.Text();
  }
  qmapi_test::ClearTestConfig();
}

// The child's first draw sees an owner_pid other than its own pid and stirs, as the 1024th block
// does. The child reports through its exit status, because gtest assertions made in the child
// never reach the parent.
TEST(CryptRandom, ForkedChildStirsInItsPid) {
  random_word(1023, 2);
  const crypt_random_snapshot parent = Snapshot();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint32_t w = random_word(1023, 2);
    const crypt_random_snapshot s = Snapshot();
    const bool ok = s.owner_pid == static_cast<int32_t>(getpid()) &&
                    std::memcmp(s.pool + 16, parent.pool, 32) == 0 &&
                    std::memcmp(s.pool, parent.pool, 16) != 0 &&
                    s.counter == parent.counter + 1 && s.index == 1 && w == BlockWord(s, 0);
    // _exit skips the atexit handlers and static destructors inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // Polls up to 1000 times with 10 ms sleeps, about 10 s, so a hung child cannot stall the suite.
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // The blocking wait after SIGKILL reaps the child so that no zombie is left.
    waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's own state is untouched.
  EXPECT_EQ(ToHex(Snapshot().pool, 48), ToHex(parent.pool, 48));
}

}  // namespace

namespace {

// Concurrent draws share blocks without losing or repeating any: every four
// draws use up exactly one block.
TEST(CryptRandom, ConcurrentDrawsUseEveryWordOnce) {
  // The first draw makes sure the generator is seeded before the counter is forced.
  random_word(1023, 2);
  crypt_random_set_counter(5000);  // also empties the block
  constexpr int kThreads = 4, kDraws = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < kDraws; ++j) random_word(1023, 2);
    });
  for (auto& t : threads) t.join();
  const crypt_random_snapshot s = Snapshot();
  // 4 threads × 2000 draws = 8000 words = 2000 blocks, so the counter ends at 7000. Because 8000
  // is a multiple of 4, the last block is fully used and index ends at 4.
  EXPECT_EQ(s.counter, 5000u + kThreads * kDraws / 4);
  EXPECT_EQ(s.index, 4);
}

}  // namespace
