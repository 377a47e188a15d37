// Known-answer vectors: every file in the vectors folder is a list of records
// (blank-line separated "name = value" lines, values in hex or quoted text),
// each checked by the handler its "alg" field names.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "security/crypto_testutil.h"
#include "security/des.h"
#include "security/hmac.h"
#include "security/md5.h"
#include "security/rc2.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

// One record is one blank-line-separated block of a vector file. `line` is the line number of its
// first field, used in failure traces. `raw` maps each trimmed name to its trimmed text value; if
// a name repeats within a record, the last value wins.
struct Record {
  std::string file;
  int line = 0;
  std::map<std::string, std::string> raw;

  bool Has(const std::string& name) const { return raw.count(name) != 0; }
  // A value wrapped in double quotes yields the bytes between the quotes exactly as written, so
  // `""` yields no bytes. Any other value is decoded by FromHex. A missing field throws, which
  // ends the whole test with an exception failure rather than an expectation failure.
  Bytes Get(const std::string& name) const {
    auto it = raw.find(name);
    if (it == raw.end()) throw std::runtime_error("missing field " + name);
    const std::string& v = it->second;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
      return Bytes(v.begin() + 1, v.end() - 1);
    return FromHex(v);
  }
  // raw.at throws std::out_of_range for a missing field, and std::stoi throws for text that does
  // not start with a number.
  int GetInt(const std::string& name) const { return std::stoi(raw.at(name)); }
};

std::vector<Record> ReadRecords(const std::string& file) {
  // Vector files are looked up relative to the folder named by QMAPI_TEST_VECTORS. A file that
  // cannot be opened throws instead of yielding zero records.
  std::ifstream in(std::string(QMAPI_TEST_VECTORS) + "/" + file);
  if (!in) throw std::runtime_error("cannot open vector file " + file);
  std::vector<Record> out;
  Record cur;
  cur.file = file;
  std::string line;
  int n = 0;
  auto flush = [&] {
    if (!cur.raw.empty()) out.push_back(cur);
    cur.raw.clear();
  };
  while (std::getline(in, line)) {
    ++n;
    // Only a '#' in the first column marks a comment. An indented '#' line falls through to the
    // '=' check. Comment lines do not end a record.
    if (!line.empty() && line[0] == '#') continue;
    // Lines made only of spaces, tabs or a lone '\r' (as in CRLF files) end the current record.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      flush();
      continue;
    }
    auto eq = line.find('=');
    // Any other line without '=' aborts the whole file, and the error names the file and line,
    // e.g. "md5.txt:12".
    if (eq == std::string::npos) throw std::runtime_error(file + ":" + std::to_string(n));
    // If s is all blanks, find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased and an empty string results.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    if (cur.raw.empty()) cur.line = n;
    // The split is at the first '=', so a value may itself contain '='.
    cur.raw[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // This last flush keeps the final record of a file that does not end with a blank line.
  flush();
  return out;
}

// Each 8-byte block is encrypted and decrypted on its own, so both directions are checked against
// the record.
void CheckDesEcb(const Record& r) {
  des_key_schedule ks;
  des_set_key(r.Get("key").data(), &ks);
  const Bytes plain = r.Get("plain"), cipher = r.Get("cipher");
  ASSERT_EQ(plain.size(), cipher.size());
  Bytes out(plain.size()), back(plain.size());
  for (size_t i = 0; i < plain.size(); i += 8) {
    des_ecb_encrypt(&plain[i], &out[i], &ks, DES_ENCRYPT);
    des_ecb_encrypt(&cipher[i], &back[i], &ks, DES_DECRYPT);
  }
  EXPECT_EQ(ToHex(out), ToHex(cipher));
  EXPECT_EQ(ToHex(back), ToHex(plain));
}

void CheckDesCbc(const Record& r) {
  des_key_schedule ks;
  des_set_key(r.Get("key").data(), &ks);
  const Bytes plain = r.Get("plain"), cipher = r.Get("cipher"), iv0 = r.Get("iv");
  Bytes out(cipher.size()), back(plain.size()), iv = iv0;
  des_cbc_encrypt(plain.data(), out.data(), plain.size(), &ks, iv.data(), DES_ENCRYPT);
  EXPECT_EQ(ToHex(out), ToHex(cipher));
  EXPECT_EQ(ToHex(iv), ToHex(&cipher[cipher.size() - 8], 8));
  // The IV is restored before decrypting, since the encryption left the chained value in it.
  iv = iv0;
  des_cbc_encrypt(cipher.data(), back.data(), plain.size(), &ks, iv.data(), DES_DECRYPT);
  EXPECT_EQ(ToHex(back), ToHex(plain));
}

// The digest is computed two ways: in one call, and one byte per update. The second way drives the
// context's buffering across every block boundary.
void CheckMd5(const Record& r) {
  const Bytes msg = r.Get("msg");
  uint8_t d[16];
  md5(msg.data(), msg.size(), d);
  EXPECT_EQ(ToHex(d, 16), ToHex(r.Get("digest")));
  md5_ctx ctx;
  md5_init(&ctx);
  for (uint8_t b : msg) md5_update(&ctx, &b, 1);
  md5_final(d, &ctx);
  EXPECT_EQ(ToHex(d, 16), ToHex(r.Get("digest"))) << "byte-wise updates";
}

void CheckHmacMd5(const Record& r) {
  const Bytes key = r.Get("key"), data = r.Get("data");
  uint8_t mac[16];
  // The argument order is data first, then key.
  hmac_md5(data.data(), data.size(), key.data(), key.size(), mac);
  EXPECT_EQ(ToHex(mac, 16), ToHex(r.Get("mac")));
}

void CheckRc2(const Record& r) {
  const Bytes key = r.Get("key"), plain = r.Get("plain"), cipher = r.Get("cipher");
  rc2_key k;
  // The record's "bits" field is passed to the key expansion separately from the key's byte
  // length.
  rc2_expand_key(&k, key.data(), key.size(), r.GetInt("bits"));
  uint8_t out[8], back[8];
  // Only one 8-byte block is checked, so bytes past the first 8 of plain or cipher are not used.
  rc2_encrypt_block(&k, plain.data(), out);
  rc2_decrypt_block(&k, cipher.data(), back);
  EXPECT_EQ(ToHex(out, 8), ToHex(cipher));
  EXPECT_EQ(ToHex(back, 8), ToHex(plain));
}

// The table is a function-local static, so it is built once, on first use.
const std::map<std::string, std::function<void(const Record&)>>& Handlers() {
  static const std::map<std::string, std::function<void(const Record&)>> h = {
      {"des-ecb", CheckDesEcb},
      {"des-cbc", CheckDesCbc},
      {"md5", CheckMd5},
      {"hmac-md5", CheckHmacMd5},
      {"rc2", CheckRc2},
  };
  return h;
}

class Kat : public ::testing::TestWithParam<const char*> {};

TEST_P(Kat, AllRecordsMatch) {
  const auto records = ReadRecords(GetParam());
  // A file that parses to no records fails here rather than passing with nothing checked.
  ASSERT_FALSE(records.empty());
  for (const Record& r : records) {
    SCOPED_TRACE(r.file + ":" + std::to_string(r.line));
    // A record without "alg" is looked up as "", which no handler has, so it fails the assertion.
    // That assertion leaves the test, so the remaining records of the file are not checked.
    auto h = Handlers().find(r.raw.count("alg") ? r.raw.at("alg") : "");
    ASSERT_NE(h, Handlers().end()) << "record without a known alg";
    h->second(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Kat, ::testing::Values("des.txt", "md5.txt", "hmac_md5.txt", "rc2.txt"),
                         [](const auto& info) {
                           std::string s = info.param;
                           // Each instance is named after its file up to the first dot, e.g.
                           // "hmac_md5.txt" becomes "hmac_md5".
                           return s.substr(0, s.find('.'));
                         });

}  // namespace
