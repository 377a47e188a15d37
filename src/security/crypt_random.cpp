#include "security/crypt_random.h"

#include <cstring>
#include <vector>

#include "security/byteorder.h"
#include "security/crypt_random_internal.h"
#include "security/ct.h"
#include "security/md5.h"
#include "support/config.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/platform/entropy.h"
#include "support/platform/netif.h"
#include "support/platform/process.h"
#include "support/threads.h"

namespace {

// The whole generator; every field is guarded by g_lock.
struct Generator {
  uint8_t pool[48] = {0};  // three MD5 digests, newest first
  uint8_t block[16] = {0};
  int32_t index = 4;  // 4: block used up
  uint32_t counter = 0;
  int8_t level = 0;
  int32_t owner_pid = -1;
  int32_t fast_counter = -1;  // -1 not yet decided
};

Generator g_gen;
zmutex g_lock;  // all zero: valid before any constructor runs

constexpr uint32_t kJitterLimitUsec = 1500000;

void put_word(uint8_t out[4], uint32_t v) { store_le32(out, v); }

// Mixes the time of day and len bytes of data into the pool.
void random_stir(const void* data, int len) {
  uint32_t sec = 0, usec = 0;
  plat_time_of_day(&sec, &usec);
  uint8_t stamp[8];
  put_word(stamp, sec);
  put_word(stamp + 4, usec);
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, stamp, sizeof(stamp));
  if (len > 0) md5_update(&ctx, data, static_cast<size_t>(len));
  md5_update(&ctx, g_gen.pool, sizeof(g_gen.pool));
  uint8_t digest[16];
  md5_final(digest, &ctx);
  std::memmove(g_gen.pool + 16, g_gen.pool, 32);
  std::memcpy(g_gen.pool, digest, 16);
  secure_wipe(digest, sizeof(digest));
}

// Fills up to bytes / 4 words with the jitter of synchronised disk writes,
// for at most about 1.5 seconds.
void random_gather_timing(uint32_t* words, int bytes) {
  if (g_gen.fast_counter < 0) g_gen.fast_counter = plat_fast_counter_usable() ? 1 : 0;
  plat_scratch_file* f = plat_scratch_open();
  if (f == nullptr) return;
  uint32_t start_sec = 0, start_usec = 0;
  plat_time_of_day(&start_sec, &start_usec);
  uint8_t filler[1024];
  std::memset(filler, 'P', sizeof(filler));
  int32_t dsec = 0, dusec = 0;
  for (int remaining = bytes; remaining >= 4; remaining -= 4) {
    if (remaining % 2048 == 0) plat_scratch_rewind(f);
    plat_scratch_write_sync(f, filler, sizeof(filler));
    uint32_t sec = 0, usec = 0;
    plat_time_of_day(&sec, &usec);
    *words++ = g_gen.fast_counter == 1 ? plat_fast_counter_low() : usec;
    dsec = static_cast<int32_t>(sec - start_sec);
    dusec = static_cast<int32_t>(usec - start_usec);
    if (static_cast<int64_t>(dsec) * 1000000 + dusec > kJitterLimitUsec) break;
  }
  if (config_bool("random.init_msg", false))
    msglog("120 random Info: initialized random number generator in %d ms",
           dsec * 1000 + dusec / 1000);
  plat_scratch_close(f);
}

// Stand-in for the system volume's serial number: the root file system's id,
// else a digest of the machine id, else 0.
uint32_t volume_serial() {
  uint32_t id = 0;
  if (plat_root_fs_id(&id) == 0) return id;
  char text[128];
  const int n = plat_machine_id(text, sizeof(text));
  if (n <= 0) return 0;
  uint8_t digest[16];
  md5(text, static_cast<size_t>(n), digest);
  return load_le32(digest);
}

[[maybe_unused]] void random_init(int level) {
  uint8_t pid[4], serial[4];
  put_word(pid, static_cast<uint32_t>(plat_getpid()));
  put_word(serial, volume_serial());
  std::vector<uint32_t> addresses;
  const bool have_addresses = plat_ipv4_addresses(addresses) == 0;

  uint32_t seed[64] = {0};
  if (level >= 2) random_gather_timing(seed, sizeof(seed));
  uint8_t seed_bytes[sizeof(seed)];
  for (size_t i = 0; i < 64; ++i) put_word(seed_bytes + 4 * i, seed[i]);

  random_stir(seed_bytes, sizeof(seed_bytes));
  random_stir(pid, 4);
  random_stir(serial, 4);
  if (have_addresses && !addresses.empty()) {
    // The addresses keep their network byte order, as the interface list
    // gives them.
    std::vector<uint8_t> bytes(addresses.size() * 4);
    std::memcpy(bytes.data(), addresses.data(), bytes.size());
    random_stir(bytes.data(), static_cast<int>(bytes.size()));
  }
  secure_wipe(seed, sizeof(seed));
  secure_wipe(seed_bytes, sizeof(seed_bytes));
  g_gen.level = static_cast<int8_t>(level);
  ++g_gen.counter;
}

}  // namespace

uint32_t random_word(uint32_t mask, int level) {
  ZmutexGuard guard(&g_lock);
#ifdef QMAPI_DETERMINISTIC_RANDOM
  // Fuzz builds only: no seeding and no stirring, so that the words depend
  // on the counter alone and a recorded peer's proof matches again.
  (void)level;
  mask = 0xffffffffu;
  g_gen.level = 2;
#else
  const int32_t pid = static_cast<int32_t>(plat_getpid());
  if (pid != g_gen.owner_pid) {
    // A new process (after a fork) must not repeat its parent's words.
    g_gen.owner_pid = pid;
    if (g_gen.counter != 0) {
      uint8_t p[4];
      put_word(p, static_cast<uint32_t>(pid));
      random_stir(p, 4);
    }
    g_gen.index = 4;
  }
  if (g_gen.level < level) random_init(level);
#endif
  if (g_gen.index >= 4) {
    ++g_gen.counter;
    if ((g_gen.counter & mask) == 0) random_stir(nullptr, 0);
    uint8_t c[4];
    put_word(c, g_gen.counter);
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, g_gen.pool, sizeof(g_gen.pool));
    md5_update(&ctx, c, 4);
    md5_final(g_gen.block, &ctx);
    g_gen.index = 0;
  }
  const uint32_t word = load_le32(g_gen.block + 4 * g_gen.index);
  ++g_gen.index;
  return word;
}

void crypt_random_get_snapshot(crypt_random_snapshot* out) {
  ZmutexGuard guard(&g_lock);
  std::memcpy(out->pool, g_gen.pool, sizeof(out->pool));
  std::memcpy(out->block, g_gen.block, sizeof(out->block));
  out->index = g_gen.index;
  out->counter = g_gen.counter;
  out->level = g_gen.level;
  out->owner_pid = g_gen.owner_pid;
  out->fast_counter = g_gen.fast_counter;
}

void crypt_random_set_counter(uint32_t counter) {
  ZmutexGuard guard(&g_lock);
  g_gen.counter = counter;
  g_gen.index = 4;
}

void crypt_random_unseed() {
  ZmutexGuard guard(&g_lock);
  g_gen.level = 0;
}

#ifdef QMAPI_DETERMINISTIC_RANDOM
void crypt_random_deterministic_reset() {
  ZmutexGuard guard(&g_lock);
  std::memset(g_gen.pool, 0, sizeof(g_gen.pool));
  g_gen.counter = 0;
  g_gen.index = 4;
}
#endif
