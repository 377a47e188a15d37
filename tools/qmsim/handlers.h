// Request decoding and reply building: one Session per connection performs
// the requests of one client on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host.h"
#include "qmsim.h"
#include "wire.h"

namespace qmsim {

// The connection's current stream: what the read, write, position and
// close requests act on.  A file on a management connection; other
// services can install their own.
class Stream {
 public:
  virtual ~Stream() = default;
  // Each returns the request's result, or -1 with *err set.
  virtual int Read(uint8_t* area, int count, int* err) = 0;
  virtual int Write(const uint8_t* data, int count, int* err) = 0;
  virtual long Seek(long offset, int whence, int* err) = 0;
  virtual int Close(int* err) = 0;
};

class Session {
 public:
  Session(Host& host, const Scenario& scenario);
  ~Session();
  // Performs one request body.  False for the goodbye, which gets no reply.
  bool Handle(const std::vector<uint8_t>& body, Reply* reply);
  void SetStream(std::unique_ptr<Stream> stream);

 private:
  Reply Open(const uint8_t* args, size_t n);
  Reply Close();
  Reply Read(const uint8_t* args, size_t n);
  Reply Write(const uint8_t* args, size_t n);
  Reply Stat(const uint8_t* args, size_t n);
  Reply Seek(const uint8_t* args, size_t n);
  Reply GatewayStart();
  Reply System(const uint8_t* args, size_t n);
  Reply Text(const std::string& text, size_t limit);

  Host& host_;
  Scenario scenario_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace qmsim
