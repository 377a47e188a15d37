// Writes the seed inputs of the negotiation and record targets: a server
// side built from the library's own negotiation and record code (as the
// emulator's is) talks to the fuzz build's deterministic client, and its
// bytes are saved in each target's input layout.
//
//   seedgen DIR   writes DIR/negotiation/* and DIR/strenc/*, DIR/frame/*, DIR/record/*, DIR/reply/*
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/negotiation.h"
#include "protocol/codec.h"
#include "security/string2key.h"
#include "security/crypt_random_internal.h"
#include "security/keyex.h"
#include "security/strenc.h"
#include "security/strenc_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool save(const std::string& dir, const std::string& name, const Bytes& bytes) {
  mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Records of the given plaintext lengths, sent by the server's context.
bool server_records(const uint8_t* material, size_t length, int selector,
                    const std::vector<size_t>& sizes, Bytes& out) {
  StreamContext* rx = nullptr;
  StreamContext* tx = nullptr;
  // The server spoke first: it receives with the first context and sends
  // with the second.
  if (strenc_setup(&rx, &tx, material, length, selector, nullptr, &strenc_des) < 0) return false;
  int fd = fuzz::memory_file(nullptr, 0);
  bool ok = fd >= 0;
  for (size_t n : sizes) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>("0 r\n"[i % 4]);
    ok = ok && strenc_write(fd, plain.data(), n, tx) == static_cast<ssize_t>(n);
  }
  off_t end = ok ? lseek(fd, 0, SEEK_END) : -1;
  out.resize(end > 0 ? static_cast<size_t>(end) : 0);
  ok = ok && end > 0 && pread(fd, out.data(), out.size(), 0) == end;
  strenc_free(&rx);
  strenc_free(&tx);
  return ok;
}

// One negotiation against the deterministic client: message 1, message 3
// and records after them.
bool negotiation(int selector, uint8_t chunk, const std::vector<size_t>& sizes, Bytes& input) {
  KeyContext* server = nullptr;
  KeyContext* client = nullptr;
  uint8_t m1[512], m2[512], m3[512], material[512], check[512];
  unsigned l1 = sizeof m1, l2 = sizeof m2, l3 = sizeof m3, lm = sizeof material, lc = sizeof check;
  bool ok = keyex_init(&server, fuzz::kPassword) == 0 && keyex_produce(server, m1, &l1) == 1;
  // The client draws its secret from the start of the sequence, as the
  // target's client does after its reset.
  crypt_random_deterministic_reset();
  ok = ok && keyex_init(&client, fuzz::kPassword) == 0 && keyex_process(client, m1, l1) == 1 &&
       keyex_produce(client, m2, &l2) == 1 && keyex_process(server, m2, l2) == 1 &&
       keyex_produce(server, m3, &l3) == 0 && keyex_process(client, m3, l3) == 0 &&
       keyex_get_keying_material(server, material, &lm) == 0 &&
       keyex_get_keying_material(client, check, &lc) == 0 && lm == lc;
  keyex_free(&server);
  keyex_free(&client);
  Bytes records;
  ok = ok && server_records(material, lm, selector, sizes, records);
  if (!ok) return false;
  input = {static_cast<uint8_t>(selector), chunk};
  input.insert(input.end(), m1, m1 + l1);
  input.insert(input.end(), m3, m3 + l3);
  input.insert(input.end(), records.begin(), records.end());
  return true;
}

// A reply body: retval, errval, data.
Bytes reply_body(int retval, int errval, const std::string& data) {
  Bytes body(REPLY_HEADER);
  put_decimal(body.data(), retval);
  put_decimal(body.data() + DECIMAL_FIELD, errval);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// What a server sends on a password-mode connection: the challenge message
// and replies, each sealed with the challenge and framed under the
// password's key.
Bytes password_session(const uint8_t challenge[4], const std::vector<Bytes>& bodies) {
  des_key_schedule ks;
  uint8_t key[8];
  string2key(fuzz::kPassword, key);
  des_set_key(key, &ks);
  Bytes out(challenge, challenge + 4);
  for (const Bytes& body : bodies) {
    Bytes message(CHECKSUM_HEADER);
    message.insert(message.end(), body.begin(), body.end());
    // The challenge message carries the new challenge where replies echo it.
    codec_seal(message.data(), message.size(), challenge);
    Bytes frame(codec_frame_size(message.size()));
    frame.resize(codec_frame_encode(message.data(), message.size(), &ks, frame.data()));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// Records the server sends on a negotiated connection, through the codec.
Bytes codec_records(int selector, const std::vector<Bytes>& plains) {
  uint8_t material[64];
  fuzz::record_material(material);
  StreamContext* rx = nullptr;
  StreamContext* tx = nullptr;
  Bytes out{static_cast<uint8_t>(selector)};
  if (strenc_setup(&rx, &tx, material, sizeof material, selector, nullptr, &strenc_des) < 0)
    return {};
  for (const Bytes& p : plains) {
    Bytes record(codec_record_size(p.size()));
    record.resize(codec_record_encode(p.data(), p.size(), tx, record.data()));
    out.insert(out.end(), record.begin(), record.end());
  }
  strenc_free(&rx);
  strenc_free(&tx);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seedgen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // What one request and its reply look like on a negotiated connection,
  // and the record lengths around the cipher's block and the maximum.
  const std::vector<std::vector<size_t>> shapes = {{12}, {1, 7, 8, 9}, {16384, 3}};
  int n = 0;
  for (int selector : {'D', 'R'}) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      Bytes input;
      uint8_t chunk = s == 1 ? 0 : 159;  // whole messages, or byte by byte
      if (!negotiation(selector, chunk, shapes[s], input)) {
        std::fprintf(stderr, "seedgen: negotiation failed\n");
        return 1;
      }
      std::string name = std::string(1, static_cast<char>(selector)) + "-" + std::to_string(s);
      if (!save(dir + "/negotiation", name, input)) return 1;
      uint8_t material[64];
      fuzz::record_material(material);
      Bytes records;
      if (!server_records(material, sizeof material, selector, shapes[s], records)) return 1;
      records.insert(records.begin(), {static_cast<uint8_t>(selector), static_cast<uint8_t>(s * 40)});
      if (!save(dir + "/strenc", name, records)) return 1;
      n += 2;
    }
  }
  // Replies as the emulator gives them: the challenge (retval and errval
  // 0), a file status, a read, a text reply, a refusal (-1, wire code 2).
  uint8_t st[STAT_DATA] = {0, 0, 0x10, 0, 0x6b, 0x1e, 0x3b, 0xa0, 0x81, 0xa4, 0, 0};
  const std::vector<Bytes> bodies = {
      reply_body(0, 0, ""),
      reply_body(0, 0, std::string(reinterpret_cast<char*>(st), sizeof st)),
      reply_body(6, 0, "hello\n"),
      reply_body(15, 0, "fw-demo.example.com"),
      reply_body(-1, 2, ""),
  };
  const uint8_t challenge[4] = {0x5e, 0x11, 0xa7, 0x03};
  if (!save(dir + "/frame", "session", password_session(challenge, bodies))) return 1;
  const uint8_t limits[] = {0xff, 1, 0, 2, 0xff};
  for (size_t i = 0; i < bodies.size(); ++i) {
    Bytes input{limits[i]};
    input.insert(input.end(), bodies[i].begin(), bodies[i].end());
    if (!save(dir + "/reply", "body-" + std::to_string(i), input)) return 1;
  }
  for (int selector : {'D', 'R'}) {
    Bytes records = codec_records(selector, std::vector<Bytes>(bodies.begin() + 1, bodies.end()));
    if (records.empty() || !save(dir + "/record", std::string(1, static_cast<char>(selector)), records))
      return 1;
  }
  n += 3 + static_cast<int>(bodies.size());
  std::printf("seedgen: %d inputs written\n", n);
  return 0;
}
