#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "protocol/framing.h"
#include "protocol/remote.h"
#include "security/md5.h"
#include "security/string2key.h"

namespace peer {

const uint8_t kChallenge[4] = {0xC1, 0x02, 0xE3, 0x04};
const char* const kPassword = "scripted-secret";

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

Bytes Seal(const Bytes& body, const uint8_t challenge[4]) {
  Bytes m(20 + body.size(), 0);
  std::memcpy(m.data() + 16, challenge, 4);
  if (!body.empty()) std::memcpy(m.data() + 20, body.data(), body.size());
  md5(m.data() + 16, m.size() - 16, m.data());
  return m;
}

Bytes Frame(const Bytes& message) {
  uint8_t key[8];
  string2key(kPassword, key);
  des_key_schedule ks;
  des_set_key(key, &ks);
  Bytes wire(codec_frame_size(message.size()));
  codec_frame_encode(message.data(), message.size(), &ks, wire.data());
  return wire;
}

int BindLoopback(int backlog, unsigned short* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (backlog >= 0) listen(fd, backlog);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

ScriptedPeer::ScriptedPeer(Handler handler, Bytes challenge_message)
    : handler_(std::move(handler)), challenge_message_(std::move(challenge_message)) {
  uint8_t key[8];
  string2key(kPassword, key);
  des_set_key(key, &ks_);
  listen_fd_ = BindLoopback(4, &port_);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

int ScriptedPeer::Connect() const { return rem_connect("127.0.0.1", port_, kPassword); }

std::vector<Bytes> ScriptedPeer::Requests() const {
  std::lock_guard<std::mutex> l(lock_);
  return requests_;
}

void ScriptedPeer::Run() {
  const uint8_t iv[8] = {};
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || stop_) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};  // bounds every wait of a test that goes wrong
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    enc_write(fd, challenge_message_.data(), static_cast<int>(challenge_message_.size()), &ks_, iv);
    auto ahead = std::make_unique<read_ahead>();
    for (;;) {
      uint8_t msg[FRAME_MAX];
      int n = enc_read(fd, msg, sizeof msg, &ks_, iv, ahead.get());
      if (n < 20) break;
      Bytes body(msg + 20, msg + n);
      {
        std::lock_guard<std::mutex> l(lock_);
        requests_.push_back(body);
      }
      if (body[0] == 'B') break;
      Bytes reply = handler_(body);
      if (reply.empty()) break;
      if (raw_replies)
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      else
        enc_write(fd, reply.data(), static_cast<int>(reply.size()), &ks_, iv);
    }
    close(fd);
  }
}

}  // namespace peer
