// Reply bodies and what the requests read from them: the decimal result and
// error fields, the wire error code, the data with the request's limit, and
// the file status data.
//
// Input: limit byte (0xff: any amount; else the limit is byte * 16), then
// the reply body.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "protocol/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const long limit = data[0] == 0xff ? -1 : data[0] * 16L;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  codec_reply reply;
  codec_fault fault = codec_fault::none;
  if (codec_reply_decode(body, n, limit, &reply, &fault) == codec_outcome::complete) {
    if (reply.data < body || reply.data + reply.data_length > body + n) std::abort();
    if (limit >= 0 && reply.data_length > static_cast<size_t>(limit)) std::abort();
    wire_errno(reply.errval);
    struct stat status;
    codec_stat_decode(reply.data, reply.data_length, &status, &fault);
  }
  if (n >= DECIMAL_FIELD) get_decimal(body + n - DECIMAL_FIELD);
  return 0;
}
