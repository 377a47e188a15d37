/*
 * Builds scripted replies and runs a fake management server on a thread of its own. ReplyBody
 * writes retval and errval as decimal text into two zero-padded 12-byte fields and appends the
 * data. Seal puts a 16-byte MD5 digest and the 4-byte challenge in front of a body, and Frame
 * encodes a finished message under the DES key derived from kPassword. ScriptedPeer sets up its
 * key schedule and listening socket before it starts Run. Run then takes connections one after
 * another: it sends the challenge message, records each request body under lock_ and answers it
 * with the handler's reply.
 */
#include "peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/sockets.h"
#include "protocol/framing.h"
#include "protocol/remote.h"
#include "security/md5.h"
#include "security/string2key.h"
#include "support/platform/net.h"

namespace peer {

const uint8_t kChallenge[4] = {0xC1, 0x02, 0xE3, 0x04};
const char* const kPassword = "scripted-secret";

// field has room for 12 characters plus snprintf's terminator, and only the characters are copied,
// so the rest of each 12-byte field stays zero. For example, retval -1 gives "-1" followed by ten
// zero bytes.
Bytes ReplyBody(int retval, int errval, const std::string& data) {
  Bytes b(24, 0);
  char field[13];
  std::snprintf(field, sizeof field, "%d", retval);
  std::memcpy(b.data(), field, std::strlen(field));
  std::snprintf(field, sizeof field, "%d", errval);
  std::memcpy(b.data() + 12, field, std::strlen(field));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Layout is digest at 0..15, challenge at 16..19 and body from 20. The digest is taken over
// everything from offset 16 and written into the first 16 bytes. The copy is skipped for an empty
// body.
Bytes Seal(const Bytes& body, const uint8_t challenge[4]) {
  Bytes m(20 + body.size(), 0);
  std::memcpy(m.data() + 16, challenge, 4);
  if (!body.empty()) std::memcpy(m.data() + 20, body.data(), body.size());
  md5(m.data() + 16, m.size() - 16, m.data());
  return m;
}

// The key comes from the same string2key derivation of kPassword that the peer uses, so frames
// built here decode like the peer's own writes. The wire buffer is sized by codec_frame_size
// before encoding.
Bytes Frame(const Bytes& message) {
  uint8_t key[8];
  string2key(kPassword, key);
  des_key_schedule ks;
  des_set_key(key, &ks);
  Bytes wire(codec_frame_size(message.size()));
  codec_frame_encode(message.data(), message.size(), &ks, wire.data());
  return wire;
}

// The key schedule, listening socket and port are all set before the thread starts, because Run
// reads ks_ and listen_fd_ from the moment it begins.
ScriptedPeer::ScriptedPeer(Handler handler, Bytes challenge_message)
    : handler_(std::move(handler)), challenge_message_(std::move(challenge_message)) {
  uint8_t key[8];
  string2key(kPassword, key);
  des_set_key(key, &ks_);
  listen_fd_ = qmapi_test::ListenLoopback(4, &port_);
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set before join so Run's accept loop can see it. Run only checks it between accepts, so
// join also waits for any open connection to end.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  qmapi_test::CloseSocket(listen_fd_);
}

int ScriptedPeer::Connect() const { return rem_connect("127.0.0.1", port_, kPassword); }

// Returns a copy taken under lock_, because Run appends to requests_ on the peer's thread.
std::vector<Bytes> ScriptedPeer::Requests() const {
  std::lock_guard<std::mutex> l(lock_);
  return requests_;
}

void ScriptedPeer::Run() {
  // An all-zero IV is used for every read and write on every connection.
  const uint8_t iv[8] = {};
  while (!stop_) {
    // The next client within 5 s, looking for the stop every 50 ms.
    int fd = -1;
    // Up to 100 waits of 50 ms each. Any accept error other than ETIMEDOUT ends Run, and so does
    // reaching the 5 s limit with no client.
    for (int turn = 0; turn < 100 && fd < 0 && !stop_; ++turn) {
      fd = qmapi_test::AcceptWithin(listen_fd_, 50);
      if (fd < 0 && errno != ETIMEDOUT) return;
    }
    if (fd < 0) return;
    plat_set_recv_timeout(fd, 10000);  // bounds every wait of a test that goes wrong
    enc_write(fd, challenge_message_.data(), static_cast<int>(challenge_message_.size()), &ks_, iv);
    auto ahead = std::make_unique<read_ahead>();
    for (;;) {
      uint8_t msg[FRAME_MAX];
      // The read_ahead is made fresh for each connection and carries bytes that one enc_read
      // received beyond its frame over to the next call.
      int n = enc_read(fd, msg, sizeof msg, &ks_, iv, ahead.get());
      // Fewer than 20 bytes cannot hold the digest and challenge header, so such a read, or a
      // failed one, ends this connection.
      if (n < 20) break;
      Bytes body(msg + 20, msg + n);
      {
        std::lock_guard<std::mutex> l(lock_);
        requests_.push_back(body);
      }
      // A body starting with 'B' is recorded and then closes the connection without any reply.
      if (body[0] == 'B') break;
      Bytes reply = handler_(body);
      // An empty reply from the handler closes the connection. ServerClosingDuringAReply relies on
      // this.
      if (reply.empty()) break;
      // With raw_replies set, the handler's bytes go out as they are, so a test can send malformed
      // frames.
      if (raw_replies)
        qmapi_test::SendAll(fd, reply.data(), reply.size());
      else
        enc_write(fd, reply.data(), static_cast<int>(reply.size()), &ks_, iv);
    }
    qmapi_test::CloseSocket(fd);
  }
}

}  // namespace peer
