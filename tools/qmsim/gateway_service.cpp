// The gateway-control service's side of a connection: the connection's
// current stream carries the control commands (write requests) and their
// answers (read requests).
#include <cerrno>
#include <cstring>

#include "gateway.h"
#include "handlers.h"

namespace qmsim {
namespace {

class GatewayStream : public Stream {
 public:
  explicit GatewayStream(Gateway& gateway) : session_(gateway) {}

  int Read(uint8_t* area, int count, int* err) override {
    if (session_.CutOff()) {
      *err = EIO;
      return -1;
    }
    std::string piece = session_.Read(static_cast<size_t>(count));
    std::memcpy(area, piece.data(), piece.size());
    return static_cast<int>(piece.size());
  }
  int Write(const uint8_t* data, int count, int* err) override {
    return static_cast<int>(
        session_.Write(reinterpret_cast<const char*>(data), static_cast<size_t>(count), err));
  }
  long Seek(long, int, int* err) override {
    *err = ESPIPE;
    return -1;
  }
  int Close(int* err) override {
    *err = EBADF;
    return -1;
  }

 private:
  Gateway::Session session_;
};

}  // namespace

std::unique_ptr<Stream> MakeGatewayStream(Gateway& gateway) {
  return std::make_unique<GatewayStream>(gateway);
}

bool ControlRequestAllowed(uint8_t code) {
  // Commands and answers, the probe and the goodbye; the control service
  // offers no files, commands or information.
  return code == 'E' || code == 'F' || code == 'K' || code == 'B';
}

}  // namespace qmsim
