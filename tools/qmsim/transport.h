// How one accepted connection carries requests and replies.  The server
// drives a Transport: Handshake once, then ReadRequest / WriteReply until
// the client leaves.  Password mode is PasswordTransport; other protection
// modes plug in as further implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qmsim.h"

namespace qmsim {

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the conversation (the server speaks first).  True to go on.
  virtual bool Handshake() = 0;
  // One request body (code letter and arguments): 1 read, 0 the client
  // closed, -1 broken or rejected (the connection is dropped).
  virtual int ReadRequest(std::vector<uint8_t>& body) = 0;
  // One reply body; false when it could not be sent.
  virtual bool WriteReply(const std::vector<uint8_t>& body) = 0;
};

// Password mode: a random challenge in a DES frame under the password key;
// every later message carries the digest and the challenge.
std::unique_ptr<Transport> MakePasswordTransport(int fd, const std::string& password,
                                                 const Scenario& scenario);

// Negotiated mode: the negotiation marker and the selector byte, the key
// negotiation as its initiator, then encrypted records.  A wrong password
// ends the handshake (the connection is closed).
std::unique_ptr<Transport> MakeNegotiatedTransport(int fd, const std::string& password,
                                                   char selector, const Scenario& scenario);

}  // namespace qmsim
