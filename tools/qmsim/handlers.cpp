/*
 * Decodes the emulator's request bodies, whose first byte names the operation, and turns each into
 * a Reply. A Session holds at most one current stream: an open replaces it with a FileStream over
 * a confined host path, and SetStream can install any other Stream. Read, write, seek and close
 * then act on whichever stream is current. Fixed-width number fields are read with ReadField, file
 * names go through the host's confinement, and text-mode streams pass through the host
 * personality's text conversion.
 */
#include "handlers.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sim_sys.h"

namespace qmsim {
namespace {

// The largest data reply that fits one frame: 16384 minus the checksum
// header (20) and retval and errval (24).
constexpr int kMaxData = 16384 - 44;

// Wire bits of the open request.
enum : int {
  kWireCreate = 0x0001,
  kWireWrite = 0x0002,
  kWireBinary = 0x0004,
  kWireTruncate = 0x0010,
  kWireReadWrite = 0x0020,
  kWireAppend = 0x0100,
};

class FileStream : public Stream {
 public:
  FileStream(int fd, bool text, HostPersonality& personality)
      : fd_(fd), text_(text), personality_(personality) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int Read(uint8_t* area, int count, int* err) override {
    // Text streams call the personality's own ReadText. Binary ones call the HostPersonality
    // version by qualified name, which skips any override.
    if (text_) return personality_.ReadText(fd_, area, count, err);
    return personality_.HostPersonality::ReadText(fd_, area, count, err);
  }

  int Write(const uint8_t* data, int count, int* err) override {
    if (text_) return personality_.WriteText(fd_, data, count, err);
    return personality_.HostPersonality::WriteText(fd_, data, count, err);
  }

  long Seek(long offset, int whence, int* err) override {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) {
      *err = errno;
      return -1;
    }
    // Positions above INT_MAX give EOVERFLOW.
    if (r > INT_MAX) {
      *err = EOVERFLOW;
      return -1;
    }
    return static_cast<long>(r);
  }

  int Close(int* err) override {
    // fd_ is cleared before closing, so the destructor never closes it again, even when close
    // fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      *err = errno;
      return -1;
    }
    return 0;
  }

 private:
  int fd_;
  bool text_;
  HostPersonality& personality_;
};

// Text argument: the bytes up to a zero byte or the end of the body.
std::string TextArg(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  // Without a zero byte the whole body is the text.
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Writes the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes 2 gives 0x01,
// then 0x02.
void PutBe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Session::Session(Host& host, const Scenario& scenario) : host_(host), scenario_(scenario) {}
Session::~Session() = default;

void Session::SetStream(std::unique_ptr<Stream> stream) { stream_ = std::move(stream); }

// An empty body fails with EINVAL. "B" returns false without setting *reply; every other code
// returns true.
bool Session::Handle(const std::vector<uint8_t>& body, Reply* reply) {
  if (body.empty()) {
    *reply = Reply::Failure(EINVAL);
    return true;
  }
  const uint8_t* args = body.data() + 1;
  size_t n = body.size() - 1;
  switch (body[0]) {
    case 'B': return false;
    case 'C': *reply = Open(args, n); break;
    case 'D': *reply = Close(); break;
    case 'E': *reply = Read(args, n); break;
    case 'F': *reply = Write(args, n); break;
    case 'G': *reply = Stat(args, n); break;
    case 'H': *reply = Seek(args, n); break;
    case 'I': *reply = GatewayStart(); break;
    case 'J': *reply = System(args, n); break;
    case 'K': *reply = Reply(); break;
    case 'M': *reply = Text(host_.options().host_address, 16); break;
    case 'N': *reply = Text(host_.options().host_name, 257); break;
    case 'O': *reply = Text(host_.Description(), 4096); break;
    default: *reply = Reply::Failure(EINVAL); break;
  }
  return true;
}

// "C" flags(12) mode(12) name NUL
Reply Session::Open(const uint8_t* args, size_t n) {
  // The body must hold both fields and at least one byte of the name.
  if (n < 2 * kField + 1) return Reply::Failure(EINVAL);
  int wire = ReadField(args, kField);
  int mode = ReadField(args + kField, kField);
  std::string name = TextArg(args + 2 * kField, n - 2 * kField);
  std::string real;
  if (!host_.Confine(name, &real)) return Reply::Failure(EACCES);
  int flags = O_RDONLY;
  // Read-write overrides write-only when both bits are set. Create, truncate and append are then
  // added on top.
  if (wire & kWireWrite) flags = O_WRONLY;
  if (wire & kWireReadWrite) flags = O_RDWR;
  if (wire & kWireCreate) flags |= O_CREAT;
  if (wire & kWireTruncate) flags |= O_TRUNC;
  if (wire & kWireAppend) flags |= O_APPEND;
  // One current stream per connection: a new open replaces the old one.
  stream_.reset();
  // Only the permission bits of the mode are passed on.
  int fd = sim_open(real, flags, static_cast<unsigned>(mode) & 0777);
  if (fd < 0) return Reply::Failure(errno);
  // The stream is text unless the binary bit is set.
  stream_ = std::make_unique<FileStream>(fd, (wire & kWireBinary) == 0, host_.personality());
  return Reply();
}

// "D"
Reply Session::Close() {
  if (!stream_) return Reply::Failure(EBADF);
  int err = 0;
  int r = stream_->Close(&err);
  // The stream is dropped even when its close fails, so a second close reports EBADF.
  stream_.reset();
  return r < 0 ? Reply::Failure(err) : Reply();
}

// "E" count(12)
Reply Session::Read(const uint8_t* args, size_t n) {
  if (n < kField) return Reply::Failure(EINVAL);
  if (!stream_) return Reply::Failure(EBADF);
  int count = ReadField(args, kField);
  if (count < 0) return Reply::Failure(EINVAL);
  // A scenario's max_block rejects larger counts outright. Counts within it but above kMaxData are
  // reduced to kMaxData.
  if (scenario_.max_block > 0 && count > scenario_.max_block) return Reply::Failure(EINVAL);
  if (count > kMaxData) count = kMaxData;
  Reply r;
  r.data.resize(static_cast<size_t>(count));
  int err = 0;
  int got = stream_->Read(r.data.data(), count, &err);
  if (got < 0) return Reply::Failure(err);
  // The reply data shrinks to what the stream actually returned.
  r.data.resize(static_cast<size_t>(got));
  r.retval = got;
  return r;
}

// "F" count(12) data[count]
Reply Session::Write(const uint8_t* args, size_t n) {
  if (n < kField) return Reply::Failure(EINVAL);
  if (!stream_) return Reply::Failure(EBADF);
  int count = ReadField(args, kField);
  // The count must fit in the bytes that follow the field.
  if (count < 0 || static_cast<size_t>(count) > n - kField) return Reply::Failure(EINVAL);
  if (scenario_.max_block > 0 && count > scenario_.max_block) return Reply::Failure(EINVAL);
  int err = 0;
  Reply r;
  r.retval = stream_->Write(args + kField, count, &err);
  return r.retval < 0 ? Reply::Failure(err) : r;
}

// "G" name (no NUL) -> size(4) mtime(4) mode(2) unused(2), big-endian
Reply Session::Stat(const uint8_t* args, size_t n) {
  std::string real;
  if (!host_.Confine(TextArg(args, n), &real)) return Reply::Failure(EACCES);
  sim_file_info st;
  if (sim_stat(real, &st) != 0) return Reply::Failure(errno);
  Reply r;
  PutBe(r.data, static_cast<uint32_t>(st.size), 4);
  // The modification time is shifted by the host's clock skew before being truncated to 32 bits.
  PutBe(r.data, static_cast<uint32_t>(st.mtime + host_.options().clock_skew), 4);
  PutBe(r.data, static_cast<uint32_t>(st.mode), 2);
  // Zero padding makes the reply 4 + 4 + 2 + 2 = 12 bytes, or 16 when the scenario asks for it.
  r.data.resize(r.data.size() + (scenario_.stat_16_bytes ? 6 : 2), 0);
  return r;
}

// "H" offset(12) whence(12)
Reply Session::Seek(const uint8_t* args, size_t n) {
  if (n < 2 * kField) return Reply::Failure(EINVAL);
  if (!stream_) return Reply::Failure(EBADF);
  int whence = ReadField(args + kField, kField);
  // Only whence values 0 to 2 are accepted.
  if (whence < 0 || whence > 2) return Reply::Failure(EINVAL);
  int err = 0;
  Reply r;
  r.retval = static_cast<int>(stream_->Seek(ReadField(args, kField), whence, &err));
  return r.retval < 0 ? Reply::Failure(err) : r;
}

// "I"
Reply Session::GatewayStart() {
  int err = 0;
  int status = host_.StartGateway(&err);
  if (status < 0) return Reply::Failure(err);
  Reply r;
  r.retval = status;
  return r;
}

// "J" command NUL
Reply Session::System(const uint8_t* args, size_t n) {
  std::string command = TextArg(args, n);
  int err = 0;
  Reply r;
  r.retval = host_.RunCommand(command, &err);
  return r.retval < 0 ? Reply::Failure(err) : r;
}

// "M", "N", "O": the text without a terminating zero, cut to what the
// client's area takes.
Reply Session::Text(const std::string& text, size_t limit) {
  Reply r;
  // A 20-character name with a limit of 16 is sent as its first 16 bytes, with retval 16.
  size_t len = text.size() < limit ? text.size() : limit;
  r.data.assign(text.begin(), text.begin() + static_cast<long>(len));
  r.retval = static_cast<int>(len);
  return r;
}

}  // namespace qmsim
