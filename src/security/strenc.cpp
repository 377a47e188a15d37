#include "security/strenc.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "security/byteorder.h"
#include "security/crypt_random.h"
#include "security/ct.h"
#include "security/hmac.h"
#include "support/platform/stream.h"

namespace {

const size_t kBlock = 8;
const size_t kCountBytes = 4;

size_t ciphertext_size(size_t n) {
  return n < kBlock ? kBlock : (n + kBlock - 1) / kBlock * kBlock;
}

size_t header_length(const StreamContext* ctx) {
  return static_cast<size_t>(ctx->record[6]) << 8 | ctx->record[7];
}

// HMAC over the length field, the c ciphertext bytes and this direction's
// count, which is placed right after the ciphertext for the purpose.
void record_mac(StreamContext* ctx, size_t c, uint8_t mac[16]) {
  store_be32(ctx->record + STRENC_HEADER + c, ctx->count);
  hmac_md5(ctx->record + STRENC_MAC_BYTES, c + 2 + kCountBytes, ctx->auth_key, sizeof ctx->auth_key,
           mac);
}

// Sends the pending rest of the built record.  0 when all is out, else -1
// with errno set and the unsent rest still pending.
int send_pending(int fd, StreamContext* ctx) {
  const size_t total = STRENC_HEADER + ciphertext_size(header_length(ctx));
  while (ctx->pending > 0) {
    ssize_t r = plat_stream_send(fd, ctx->record + (total - ctx->pending), ctx->pending);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return -1;
    }
    ctx->pending -= static_cast<uint32_t>(r);
  }
  return 0;
}

// Builds one record of n (1..16384) bytes in the context's buffer, the
// ciphertext straight from the caller's data.
void build_record(StreamContext* ctx, const uint8_t* data, size_t n) {
  uint8_t* rec = ctx->record;
  rec[6] = static_cast<uint8_t>(n >> 8);
  rec[7] = static_cast<uint8_t>(n);
  const size_t c = ciphertext_size(n);
  store_be32(rec + STRENC_HEADER + c, ctx->count);
  if (n < kBlock) {
    // A short record is padded with random bytes, so that two equal short
    // messages do not give equal ciphertext.
    uint8_t block[kBlock];
    std::memcpy(block, data, n);
    for (size_t i = n; i < kBlock; ++i) block[i] = static_cast<uint8_t>(random_word(1023, 2));
    ctx->block_mode(block, rec + STRENC_HEADER, kBlock, ctx->schedule, ctx->iv, 1);
    secure_wipe(block, sizeof block);
  } else {
    ctx->block_mode(data, rec + STRENC_HEADER, n, ctx->schedule, ctx->iv, 1);
  }
  uint8_t mac[16];
  record_mac(ctx, c, mac);
  std::memcpy(rec, mac, STRENC_MAC_BYTES);
  secure_wipe(mac, sizeof mac);
  ctx->pending = static_cast<uint32_t>(STRENC_HEADER + c);
  ctx->carried = static_cast<uint32_t>(n);
  ctx->count += static_cast<uint32_t>(n);
}

// One piece of at most 16384 bytes.
ssize_t write_piece(int fd, const uint8_t* data, size_t len, StreamContext* ctx) {
  size_t written = 0;
  if (ctx->pending > 0) {
    // The record left over from an earlier call was built from the start of
    // this same request, which the caller repeats after a failed send.
    if (send_pending(fd, ctx) < 0) return -1;
    written = std::min<size_t>(ctx->carried, len);
  }
  if (written == len) return static_cast<ssize_t>(len);
  build_record(ctx, data + written, len - written);
  if (send_pending(fd, ctx) < 0) return -1;
  return static_cast<ssize_t>(len);
}

// Receives until `want` bytes of the record are buffered.  1 when they are,
// otherwise the receive's result (0 peer closed, -1 error).
ssize_t fill_record(int fd, StreamContext* ctx, size_t want) {
  while (ctx->buffered < want) {
    ssize_t r = plat_stream_recv(fd, ctx->record + ctx->buffered, want - ctx->buffered);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    ctx->buffered += static_cast<uint32_t>(r);
  }
  return 1;
}

ssize_t refuse_record(StreamContext* ctx) {
  ctx->buffered = 0;
  errno = EMSGSIZE;
  return -1;
}

ssize_t deliver(StreamContext* ctx, void* buffer, size_t size) {
  const size_t n = header_length(ctx);
  const size_t give = std::min<size_t>(size, ctx->pending);
  std::memcpy(buffer, ctx->record + STRENC_HEADER + (n - ctx->pending), give);
  ctx->pending -= static_cast<uint32_t>(give);
  return static_cast<ssize_t>(give);
}

}  // namespace

int strenc_init(StreamContext** ctx, strenc_block_mode block_mode, const uint8_t auth_key[16],
                const void* schedule, size_t schedule_size, const uint8_t iv[8]) {
  if (!ctx || !block_mode || !auth_key || !schedule || !iv ||
      schedule_size > STRENC_SCHEDULE_SIZE) {
    errno = EINVAL;
    return -1;
  }
  strenc_free(ctx);
  StreamContext* c = new (std::nothrow) StreamContext{};
  if (!c) {
    errno = ENOMEM;
    return -1;
  }
  c->block_mode = block_mode;
  std::memcpy(c->schedule_copy, schedule, schedule_size);
  c->schedule = c->schedule_copy;
  std::memcpy(c->iv, iv, sizeof c->iv);
  std::memcpy(c->auth_key, auth_key, sizeof c->auth_key);
  *ctx = c;
  return 0;
}

ssize_t strenc_write(int fd, const void* data, size_t len, StreamContext* ctx) {
  if (!ctx) {
    errno = ENOBUFS;
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t total = 0;
  do {
    const size_t piece = std::min<size_t>(len - total, STRENC_MAX_RECORD);
    ssize_t r = write_piece(fd, p + total, piece, ctx);
    if (r <= 0) return total > 0 ? static_cast<ssize_t>(total) : r;
    total += static_cast<size_t>(r);
  } while (total < len);
  return static_cast<ssize_t>(total);
}

ssize_t strenc_read(int fd, void* buffer, size_t size, StreamContext* ctx) {
  if (!ctx) {
    errno = ENOBUFS;
    return -1;
  }
  if (size == 0) {  // 0 would read as "peer closed"
    errno = EINVAL;
    return -1;
  }
  if (ctx->pending > 0) return deliver(ctx, buffer, size);

  ssize_t r = fill_record(fd, ctx, STRENC_HEADER);
  if (r <= 0) return r;
  // The length is not authenticated yet: check it before it sizes a receive
  // into the record buffer.
  const size_t n = header_length(ctx);
  if (n < 1 || n > STRENC_MAX_RECORD) return refuse_record(ctx);
  const size_t c = ciphertext_size(n);
  r = fill_record(fd, ctx, STRENC_HEADER + c);
  if (r <= 0) return r;

  uint8_t mac[16];
  record_mac(ctx, c, mac);
  const int good = ct_equal(mac, ctx->record, STRENC_MAC_BYTES);
  secure_wipe(mac, sizeof mac);
  if (!good) return refuse_record(ctx);
  // Decrypting the whole ciphertext leaves the chaining value on the last
  // ciphertext block, as the sender's was; only n bytes are delivered.
  ctx->block_mode(ctx->record + STRENC_HEADER, ctx->record + STRENC_HEADER, c, ctx->schedule,
                  ctx->iv, 0);
  ctx->count += static_cast<uint32_t>(n);
  ctx->buffered = 0;
  ctx->pending = static_cast<uint32_t>(n);
  return deliver(ctx, buffer, size);
}

void strenc_free(StreamContext** ctx) {
  if (!ctx || !*ctx) return;
  secure_wipe(*ctx, sizeof **ctx);
  delete *ctx;
  *ctx = nullptr;
}
