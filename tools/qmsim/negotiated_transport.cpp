// Negotiated-mode conversation of the emulator, as the firewall side: it
// asks for key negotiation, speaks first in it, and then carries requests
// and replies in encrypted records.
//
// Handshake on the wire:
//   server: 7F FF FF FF   a frame length no frame can have: the marker
//   server: selector      'D' DES, 'R' RC2/40 (or a refused one, for tests)
//   server: message 1; client: message 2; server: message 3
#include <cstring>

#include "security/ct.h"
#include "security/keyex.h"
#include "security/strenc.h"
#include "security/strenc_support.h"
#include "support/platform/net.h"
#include "transport.h"
#include "wire.h"

namespace qmsim {
namespace {

constexpr int kWaitMs = 60000;           // for each negotiation message
constexpr size_t kMaxMessage = 1 << 20;  // the largest request accepted

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = plat_send(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

class NegotiatedTransport : public Transport {
 public:
  NegotiatedTransport(int fd, const std::string& password, char selector, const Scenario& scenario)
      : fd_(fd), password_(password), selector_(selector), scenario_(scenario) {}

  ~NegotiatedTransport() override {
    strenc_free(&rx_);
    strenc_free(&tx_);
    secure_wipe(password_.data(), password_.size());
  }

  bool Handshake() override {
    const uint8_t marker[5] = {0x7F, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(selector_)};
    if (!SendAll(fd_, marker, sizeof marker)) return false;
    KeyContext* kx = nullptr;
    if (keyex_init(&kx, password_.c_str()) < 0) return false;
    uint8_t material[512];
    unsigned length = sizeof material;
    bool ok = Negotiate(kx) && keyex_get_keying_material(kx, material, &length) == 0;
    keyex_free(&kx);
    // The side that spoke first receives with the first context and sends
    // with the second.
    ok = ok && strenc_setup(&rx_, &tx_, material, length, selector_, nullptr, &strenc_des) == 1;
    secure_wipe(material, sizeof material);
    return ok;
  }

  int ReadRequest(std::vector<uint8_t>& body) override {
    body.resize(STRENC_MAX_RECORD);
    ssize_t n = strenc_read(fd_, body.data(), body.size(), rx_);
    if (n <= 0) return n == 0 ? 0 : -1;
    body.resize(static_cast<size_t>(n));
    // A write request longer than one record continues in the next ones;
    // its count field says how much is still to come.
    if (body.size() == STRENC_MAX_RECORD && body[0] == 'F') {
      int count = ReadField(body.data() + 1, kField);
      size_t want = 1 + kField + static_cast<size_t>(count < 0 ? 0 : count);
      if (want > kMaxMessage) return -1;
      while (body.size() < want) {
        size_t at = body.size();
        body.resize(want);
        ssize_t more = strenc_read(fd_, body.data() + at, want - at, rx_);
        if (more <= 0) return more == 0 ? 0 : -1;
        body.resize(at + static_cast<size_t>(more));
      }
    }
    return 1;
  }

  bool WriteReply(const std::vector<uint8_t>& body) override {
    size_t done = 0;
    while (done < body.size()) {
      ssize_t r = strenc_write(fd_, body.data() + done, body.size() - done, tx_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  // The initiator's side: message 1 out, message 2 in and checked, message 3
  // out.  A wrong password shows as a failed check of message 2; the server
  // then simply closes.
  bool Negotiate(KeyContext* kx) {
    uint8_t buffer[512];
    unsigned length = sizeof buffer;
    if (keyex_produce(kx, buffer, &length) != 1) return false;
    if (scenario_.negotiation_cut > 0) {
      // Half a message, then silence until the client gives up.
      SendAll(fd_, buffer, std::min<size_t>(length, scenario_.negotiation_cut));
      return false;
    }
    if (!SendAll(fd_, buffer, length)) return false;
    int status = 2;
    while (status == 2) {
      if (plat_wait_readable(fd_, kWaitMs) <= 0) return false;
      ssize_t n = plat_recv(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      status = keyex_process(kx, buffer, static_cast<int>(n));
    }
    if (status != 1) return false;
    length = sizeof buffer;
    return keyex_produce(kx, buffer, &length) == 0 && SendAll(fd_, buffer, length);
  }

  int fd_;
  std::string password_;
  char selector_;
  Scenario scenario_;
  StreamContext* rx_ = nullptr;
  StreamContext* tx_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> MakeNegotiatedTransport(int fd, const std::string& password,
                                                   char selector, const Scenario& scenario) {
  return std::make_unique<NegotiatedTransport>(fd, password, selector, scenario);
}

}  // namespace qmsim
