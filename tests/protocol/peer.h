// A scripted management server for wire-level tests: it listens on
// 127.0.0.1, sends the challenge message the test gives, and answers each
// request message with whatever the test's handler returns, byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/des.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

extern const uint8_t kChallenge[4];
extern const char* const kPassword;

// A body of a reply: retval(12) errval(12) data.
Bytes ReplyBody(int retval, int errval, const std::string& data = "");
// A password-mode message: digest(16) challenge(4) body, digest over 16..end.
Bytes Seal(const Bytes& body, const uint8_t challenge[4] = kChallenge);

// A message as the frame that carries it, under the scripted password's key.
Bytes Frame(const Bytes& message);

class ScriptedPeer {
 public:
  // Gets the request body (without the checksum header); returns the whole
  // reply message to send, or an empty one to close the connection.
  using Handler = std::function<Bytes(const Bytes& request)>;

  explicit ScriptedPeer(Handler handler, Bytes challenge_message = Seal(ReplyBody(0, 0)));
  ~ScriptedPeer();
  unsigned short port() const { return port_; }
  // Connects a client; the descriptor, or -1.
  int Connect() const;
  // Request bodies received so far.
  std::vector<Bytes> Requests() const;
  // When set, the handler's replies go out as they are: wire bytes, not a
  // message to frame.
  std::atomic<bool> raw_replies{false};

 private:
  void Run();

  Handler handler_;
  Bytes challenge_message_;
  des_key_schedule ks_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Bytes> requests_;
};

}  // namespace peer
