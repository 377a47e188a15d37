// Password-mode conversation of the emulator.  Frames and the cipher are
// the shared ones; the message layout is checked and built here.
//
// Message inside a frame:
//   0  16  MD5 over bytes 16..end
//   16  4  challenge (chosen by the server per connection)
//   20  .  body
// Challenge message: the same header, then retval(12) errval(12).
#include <cstring>
#include <random>

#include "protocol/framing.h"
#include "security/ct.h"
#include "security/des.h"
#include "security/md5.h"
#include "security/string2key.h"
#include "transport.h"
#include "wire.h"

namespace qmsim {
namespace {

// The largest request accepted over several frames.
constexpr size_t kMaxMessage = 1 << 20;

class PasswordTransport : public Transport {
 public:
  PasswordTransport(int fd, const std::string& password, const Scenario& scenario)
      : fd_(fd), scenario_(scenario) {
    // The key comes from the first 64 characters, as clients derive it.
    std::string cut = password.substr(0, 64);
    uint8_t key[8];
    string2key(cut.c_str(), key);
    des_set_key(key, &ks_);
    secure_wipe(key, sizeof key);
    secure_wipe(cut.data(), cut.size());
    std::random_device rd;
    uint32_t r = rd();
    std::memcpy(challenge_, &r, 4);
    ahead_ = std::make_unique<read_ahead>();
  }

  ~PasswordTransport() override { secure_wipe(&ks_, sizeof ks_); }

  bool Handshake() override {
    std::vector<uint8_t> msg(16);
    msg.insert(msg.end(), challenge_, challenge_ + 4);
    AppendField(msg, scenario_.refuse ? -1 : 0);
    AppendField(msg, scenario_.refuse ? 1 : 0);
    Seal(msg);
    if (scenario_.bad_challenge_digest) msg[3] ^= 0x40;
    if (scenario_.challenge_length >= 0)
      msg.resize(static_cast<size_t>(scenario_.challenge_length), 0);
    return enc_write(fd_, msg.data(), static_cast<int>(msg.size()), &ks_, iv_) >= 0 &&
           !scenario_.refuse;
  }

  int ReadRequest(std::vector<uint8_t>& body) override {
    std::vector<uint8_t> msg(FRAME_MAX);
    int n = enc_read(fd_, msg.data(), FRAME_MAX, &ks_, iv_, ahead_.get());
    if (n <= 0) return n == 0 ? 0 : -1;
    msg.resize(static_cast<size_t>(n));
    // A write request longer than one frame continues in the next frames;
    // its count field says how much is still to come.
    if (n == FRAME_MAX && msg[20] == 'F') {
      int count = ReadField(msg.data() + 21, kField);
      size_t want = 21 + kField + static_cast<size_t>(count < 0 ? 0 : count);
      if (want > kMaxMessage) return -1;
      while (msg.size() < want) {
        size_t at = msg.size();
        msg.resize(at + FRAME_MAX);
        int more = enc_read(fd_, msg.data() + at, FRAME_MAX, &ks_, iv_, ahead_.get());
        if (more <= 0) return more == 0 ? 0 : -1;
        msg.resize(at + static_cast<size_t>(more));
      }
    }
    if (msg.size() < 21 || !ct_equal(msg.data() + 16, challenge_, 4)) return -1;
    uint8_t digest[16];
    md5(msg.data() + 16, msg.size() - 16, digest);
    if (!ct_equal(digest, msg.data(), 16)) return -1;
    body.assign(msg.begin() + 20, msg.end());
    return 1;
  }

  bool WriteReply(const std::vector<uint8_t>& body) override {
    std::vector<uint8_t> msg(16);
    msg.insert(msg.end(), challenge_, challenge_ + 4);
    if (scenario_.bad_reply_echo) msg[19] ^= 0x01;
    msg.insert(msg.end(), body.begin(), body.end());
    Seal(msg);
    if (scenario_.bad_reply_digest) msg[0] ^= 0x01;
    return enc_write(fd_, msg.data(), static_cast<int>(msg.size()), &ks_, iv_) >= 0;
  }

 private:
  static void Seal(std::vector<uint8_t>& msg) { md5(msg.data() + 16, msg.size() - 16, msg.data()); }

  int fd_;
  Scenario scenario_;
  des_key_schedule ks_{};
  const uint8_t iv_[8] = {};
  uint8_t challenge_[4];
  std::unique_ptr<read_ahead> ahead_;
};

}  // namespace

std::unique_ptr<Transport> MakePasswordTransport(int fd, const std::string& password,
                                                 const Scenario& scenario) {
  return std::make_unique<PasswordTransport>(fd, password, scenario);
}

}  // namespace qmsim
