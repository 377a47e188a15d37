// Faults at every field of a connection's handshake and of one request and
// its reply, in password mode and in negotiated mode with each cipher: the
// connection is cut, reset, has one byte inverted, or goes silent, in either
// direction, through the tests' fault proxy.  Each case must end in a clean
// error that leaves the object lost (state 5) or not responding (state 6),
// within the configured time-outs plus one second, with no descriptor left
// open and never with a wrong answer.  Where corrupted key-exchange data
// cannot be told from a wrong password, a rejected password is accepted
// instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/fault_proxy.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qvutil.h"
#include "support/msglog.h"

namespace {

using namespace std::chrono_literals;
using qmapi_test::Direction;
using qmapi_test::Fault;
using qmapi_test::FaultKind;
using qmapi_test::FaultProxyPair;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 2;
// Longest any faulted operation may take.
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 1);
// How long a case waits before it calls an operation hung.
constexpr auto kWatchdog = kBound + 5s;
constexpr const char* kProbeName = "fault-table-probe";
constexpr size_t kProbeSize = 1234;

enum class Mode { kPassword, kDes, kRc2 };
enum class Step { kHandshake, kRequest };

constexpr Direction kUp = Direction::kToServer;
constexpr Direction kDown = Direction::kToClient;

// A place in the traffic.  Handshake offsets count from the start of the
// connection; request offsets from the start of the status request (kUp)
// or of its reply (kDown).
struct Field {
  Step step;
  Direction direction;
  const char* name;
  uint64_t offset;
  bool silence;        // also go silent (and reset) here: one per message start
  bool like_password;  // inverting a byte here reads as a wrong password
  bool harmless;       // inverting a byte here changes nothing the client uses
};

// Password mode.  Every message is a frame: a 4-byte length, then the DES
// encrypted message: MD5 digest (16), challenge (4), body, zero padding to
// a multiple of 8.  The server's 44-byte challenge message has retval and
// errval (12 each) as its body; a status request's body is "G" and the
// path; its reply's body is retval, errval, and 12 data bytes: size (4),
// modification time (4), mode (2), unused (2).
const std::vector<Field> kPasswordFields = {
    {Step::kHandshake, kDown, "ChallengeLength", 0, true, true, false},
    {Step::kHandshake, kDown, "ChallengeLength", 3, false, true, false},
    {Step::kHandshake, kDown, "ChallengeDigest", 4, true, true, false},
    {Step::kHandshake, kDown, "ChallengeDigest", 19, false, true, false},
    {Step::kHandshake, kDown, "Challenge", 20, false, true, false},
    {Step::kHandshake, kDown, "Challenge", 23, false, true, false},
    {Step::kHandshake, kDown, "ChallengeRetval", 24, false, true, false},
    {Step::kHandshake, kDown, "ChallengeRetval", 35, false, true, false},
    {Step::kHandshake, kDown, "ChallengeErrval", 36, false, true, false},
    {Step::kHandshake, kDown, "ChallengeErrval", 47, false, true, false},
    {Step::kHandshake, kDown, "ChallengePadding", 48, false, true, false},
    {Step::kHandshake, kDown, "ChallengePadding", 51, false, true, false},
    {Step::kRequest, kUp, "Length", 0, true, false, false},
    {Step::kRequest, kUp, "Length", 3, false, false, false},
    {Step::kRequest, kUp, "Digest", 4, true, false, false},
    {Step::kRequest, kUp, "Digest", 19, false, false, false},
    {Step::kRequest, kUp, "Challenge", 20, false, false, false},
    {Step::kRequest, kUp, "Challenge", 23, false, false, false},
    {Step::kRequest, kUp, "Code", 24, false, false, false},
    {Step::kRequest, kUp, "Path", 25, false, false, false},
    {Step::kRequest, kDown, "Length", 0, true, false, false},
    {Step::kRequest, kDown, "Length", 3, false, false, false},
    {Step::kRequest, kDown, "Digest", 4, true, false, false},
    {Step::kRequest, kDown, "Digest", 19, false, false, false},
    {Step::kRequest, kDown, "Challenge", 20, false, false, false},
    {Step::kRequest, kDown, "Challenge", 23, false, false, false},
    {Step::kRequest, kDown, "Retval", 24, false, false, false},
    {Step::kRequest, kDown, "Retval", 35, false, false, false},
    {Step::kRequest, kDown, "Errval", 36, false, false, false},
    {Step::kRequest, kDown, "Errval", 47, false, false, false},
    {Step::kRequest, kDown, "Size", 48, false, false, false},
    {Step::kRequest, kDown, "Size", 51, false, false, false},
    {Step::kRequest, kDown, "Mtime", 52, true, false, false},
    {Step::kRequest, kDown, "Mtime", 55, false, false, false},
    {Step::kRequest, kDown, "Mode", 56, false, false, false},
    {Step::kRequest, kDown, "Mode", 57, false, false, false},
    {Step::kRequest, kDown, "Unused", 58, false, false, false},
    {Step::kRequest, kDown, "Unused", 59, false, false, false},
};

// Negotiated mode.  The server sends 7F FF FF FF (no valid frame length)
// and the cipher selector, then the key exchange's first message (tag 0x0A
// and a 128-byte masked value); the client answers with its 128-byte value
// and a 20-byte proof; the server ends with its own 20-byte proof.  After
// that every message is a record: MAC (6), plaintext length (2),
// ciphertext in 8-byte blocks; a status request's plaintext is "G" and the
// path, its reply's retval, errval and the 12 data bytes, padded to 40.
std::vector<Field> NegotiatedFields(Mode mode) {
  return {
      // Every inversion of the marker still leaves it no valid frame length.
      {Step::kHandshake, kDown, "Marker", 0, true, false, true},
      {Step::kHandshake, kDown, "Marker", 3, false, false, true},
      // Inverting 'D' selects the default cipher, which is DES again.
      {Step::kHandshake, kDown, "Selector", 4, true, false, mode == Mode::kDes},
      {Step::kHandshake, kDown, "ExchangeTag", 5, false, true, false},
      {Step::kHandshake, kDown, "MaskedValue", 6, true, true, false},
      {Step::kHandshake, kDown, "MaskedValue", 69, false, true, false},
      {Step::kHandshake, kDown, "MaskedValue", 133, false, true, false},
      {Step::kHandshake, kDown, "ServerProof", 134, true, true, false},
      {Step::kHandshake, kDown, "ServerProof", 153, false, true, false},
      {Step::kHandshake, kUp, "ClientValue", 0, true, true, false},
      {Step::kHandshake, kUp, "ClientValue", 127, false, true, false},
      {Step::kHandshake, kUp, "ClientProof", 128, true, true, false},
      {Step::kHandshake, kUp, "ClientProof", 147, false, true, false},
      {Step::kRequest, kUp, "Mac", 0, true, false, false},
      {Step::kRequest, kUp, "Mac", 5, false, false, false},
      {Step::kRequest, kUp, "Length", 6, false, false, false},
      {Step::kRequest, kUp, "Length", 7, false, false, false},
      {Step::kRequest, kUp, "Code", 8, true, false, false},
      {Step::kRequest, kUp, "Path", 9, false, false, false},
      {Step::kRequest, kDown, "Mac", 0, true, false, false},
      {Step::kRequest, kDown, "Mac", 5, false, false, false},
      {Step::kRequest, kDown, "Length", 6, false, false, false},
      {Step::kRequest, kDown, "Length", 7, false, false, false},
      {Step::kRequest, kDown, "Retval", 8, true, false, false},
      {Step::kRequest, kDown, "Retval", 19, false, false, false},
      {Step::kRequest, kDown, "Errval", 20, false, false, false},
      {Step::kRequest, kDown, "Errval", 31, false, false, false},
      {Step::kRequest, kDown, "Data", 32, false, false, false},
      {Step::kRequest, kDown, "Data", 43, false, false, false},
      {Step::kRequest, kDown, "Padding", 44, false, false, false},
      {Step::kRequest, kDown, "Padding", 47, false, false, false},
  };
}

struct Row {
  Mode mode;
  Field field;
  FaultKind kind;
};

const char* KindName(FaultKind k) {
  switch (k) {
    case FaultKind::kCut:
      return "Cut";
    case FaultKind::kReset:
      return "Reset";
    case FaultKind::kFlip:
      return "Flip";
    case FaultKind::kSilence:
      return "Silence";
    default:
      return "Other";
  }
}

std::string RowName(const Row& row) {
  const Field& f = row.field;
  return std::string(f.step == Step::kHandshake ? "Handshake" : "Stat") +
         (f.direction == kUp ? "Up" : "Down") + "_" + f.name + std::to_string(f.offset) + "_" +
         KindName(row.kind);
}

void PrintTo(const Row& row, std::ostream* os) { *os << RowName(row); }

// Rows that fail today, kept out of the run (instantiated as disabled, so
// that --gtest_also_run_disabled_tests runs them).  What each group returns
// now is noted.
const std::set<std::string> kPendingPassword = {};

const std::set<std::string> kPendingNegotiated = {
    // A firewall refuses the password by closing the connection right after
    // the client's message of the key exchange.  A cut of that message on
    // its way up, or of the connection just before the firewall's answer,
    // looks the same from the client: EACCES, a refused password.
    "HandshakeDown_ServerProof134_Cut", "HandshakeUp_ClientValue0_Cut",
    "HandshakeUp_ClientValue127_Cut", "HandshakeUp_ClientProof128_Cut",
    "HandshakeUp_ClientProof147_Cut"};

const std::set<std::string> kPendingRc2 = {};

// Wine reports a connection that its peer reset as ended in order (the
// receive returns 0 where Windows fails with WSAECONNRESET), so a reset at
// the places above reads as a refused password there too.
const std::set<std::string> kPendingNegotiatedUnderWine = {
    "HandshakeDown_ServerProof134_Reset", "HandshakeUp_ClientValue0_Reset",
    "HandshakeUp_ClientProof128_Reset"};

bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool Pending(const Row& row) {
  const std::string name = RowName(row);
  if (row.mode == Mode::kPassword) return kPendingPassword.count(name) != 0;
  return kPendingNegotiated.count(name) != 0 ||
         (UnderWine() && kPendingNegotiatedUnderWine.count(name) != 0) ||
         (row.mode == Mode::kRc2 && kPendingRc2.count(name) != 0);
}

std::vector<Row> RowsFor(Mode mode, bool pending) {
  std::vector<Row> rows;
  for (const Field& f : mode == Mode::kPassword ? kPasswordFields : NegotiatedFields(mode)) {
    std::vector<FaultKind> kinds = {FaultKind::kCut, FaultKind::kFlip};
    if (f.silence) kinds.insert(kinds.end(), {FaultKind::kSilence, FaultKind::kReset});
    for (FaultKind kind : kinds) {
      Row row{mode, f, kind};
      if (Pending(row) == pending) rows.push_back(row);
    }
  }
  return rows;
}

// One emulator per mode for all its rows, and what a clean session says.
struct Truth {
  std::unique_ptr<qmapi_test::Emulator> emu;
  FirewallSystemInfo info;
  std::string probe;          // the probe file's remote path
  struct stat probe_stat {};  // what a clean status request returns for it
  uint64_t request_bytes = 0;
  uint64_t reply_bytes = 0;
};

struct Outcome {
  bool ok = false;
  bool threw = false;
  int err = 0;
  Clock::duration took{};
};

// Runs fn on a thread of its own, so that a hang fails the case instead of
// the whole program.  False when fn has not returned after `limit`; the
// thread then keeps what it holds alive through its shared captures.
bool RunBounded(std::function<void()> fn, Clock::duration limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

// A member call that may fail by returning false or by raising.
Outcome Attempt(const std::function<bool()>& call) {
  Outcome o;
  const auto start = Clock::now();
  errno = 0;
  try {
    o.ok = call();
    o.err = errno;
  } catch (const QVException&) {
    o.threw = true;
    o.err = errno;
  }
  o.took = Clock::now() - start;
  return o;
}

std::shared_ptr<FirewallAdmin> NewAdmin() {
  auto admin = std::make_shared<FirewallAdmin>();
  admin->SetTimeouts(kTimeoutSeconds, kTimeoutSeconds);
  // No probe of the monitor thread may land in the middle of a case.
  admin->SetKeepalive(361);
  return admin;
}

// The state an error number puts a connected object in.
int StateOfErrno(int err) {
  switch (err) {
    case EPIPE:
    case EPROTO:
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ESHUTDOWN:
    case ECONNREFUSED:
      return QMAPI::connection_lost;
    case EIO:
    case ENODEV:
    case ETIMEDOUT:
      return QMAPI::not_responding;
    default:
      return QMAPI::disconnected;
  }
}

bool SameInfo(const FirewallSystemInfo& a, const FirewallSystemInfo& b) {
  return a.m_SystemType == b.m_SystemType && a.m_ModelClass == b.m_ModelClass &&
         a.m_MajorVersion == b.m_MajorVersion && a.m_MinorVersion == b.m_MinorVersion &&
         a.m_PatchVersion == b.m_PatchVersion && a.m_EtcDir == b.m_EtcDir &&
         a.m_InstallDir == b.m_InstallDir && a.m_ConfigDir == b.m_ConfigDir &&
         a.m_Address == b.m_Address && a.m_HostName == b.m_HostName;
}

// What is open now and was not in `before`, one per line.
std::string Added(const std::set<std::string>& before) {
  std::string out;
  for (const std::string& d : qmapi_test::OpenDescriptors())
    if (!before.count(d)) out += "\n  " + d;
  return out;
}

class FaultTable : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    // The configured defaults say the same as the per-object time-outs.
    qmapi_test::WriteTestConfig("qmgmt.timeout = " + std::to_string(kTimeoutSeconds) +
                                "\nqmgmt.connect_timeout = " + std::to_string(kTimeoutSeconds) +
                                "\n");
  }
  static void TearDownTestSuite() {
    truths_.clear();
    qmapi_test::ClearTestConfig();
  }

  // The emulator of this row's mode, started and measured on first use.
  Truth& TruthFor(Mode mode) {
    auto& t = truths_[mode];
    if (t) return *t;
    t = std::make_unique<Truth>();
    qmsim::Options o;
    o.negotiate = mode == Mode::kPassword ? 0 : mode == Mode::kDes ? 'D' : 'R';
    t->emu = std::make_unique<qmapi_test::Emulator>(o);
    // The diagnostic log keeps its lock file open from its first line on.
    // Writing one now means no row's first message counts as a leaked
    // descriptor.
    msglog("343 fault table: emulator on port %u", static_cast<unsigned>(t->emu->port()));
    qmapi_test::WriteFile(t->emu->layout().state + "/" + kProbeName, std::string(kProbeSize, 'p'));
    FaultProxyPair pair(t->emu->port(), t->emu->server().control_port());
    auto admin = NewAdmin();
    EXPECT_TRUE(admin->Connect("127.0.0.1", t->emu->password(), pair.port())) << errno;
    admin->GetFirewallInfo(t->info);
    t->probe = t->info.m_ConfigDir + "/" + kProbeName;
    const qmapi_test::ConnectionStats before = pair.management().Connections().at(0);
    EXPECT_TRUE(admin->FStat(t->probe, t->probe_stat)) << errno;
    const qmapi_test::ConnectionStats after = pair.management().Connections().at(0);
    EXPECT_EQ(t->probe_stat.st_size, static_cast<off_t>(kProbeSize));
    t->request_bytes = after.to_server - before.to_server;
    t->reply_bytes = after.to_client - before.to_client;
    admin->Disconnect();
    return *t;
  }

  static std::map<Mode, std::unique_ptr<Truth>> truths_;
};

std::map<Mode, std::unique_ptr<Truth>> FaultTable::truths_;

TEST_P(FaultTable, EndsCleanly) {
  const Row& row = GetParam();
  const Field& field = row.field;
  Truth& truth = TruthFor(row.mode);
  ASSERT_NE(truth.request_bytes, 0u);
  if (field.step == Step::kRequest) {
    ASSERT_LT(field.offset, field.direction == kUp ? truth.request_bytes : truth.reply_bytes)
        << "the offset lies beyond the message";
  }

  const int descriptors = qmapi_test::CountOpenDescriptors();
  const std::set<std::string> open_before = qmapi_test::OpenDescriptors();
  auto pair =
      std::make_shared<FaultProxyPair>(truth.emu->port(), truth.emu->server().control_port());
  auto admin = NewAdmin();
  Fault fault;
  fault.kind = row.kind;
  fault.direction = field.direction;
  fault.offset = field.offset;
  fault.connection = 1;

  auto outcome = std::make_shared<Outcome>();
  auto answer = std::make_shared<struct stat>();
  const std::string probe = truth.probe;
  const std::string password = truth.emu->password();
  const unsigned short port = pair->port();
  if (field.step == Step::kHandshake) {
    pair->management().SetFault(fault);
  } else {
    ASSERT_TRUE(admin->Connect("127.0.0.1", password, port)) << errno;
    ASSERT_TRUE(pair->management().ArmFault(fault));
  }
  const bool returned = RunBounded(
      [=] {
        *outcome = field.step == Step::kHandshake
                       ? Attempt([&] { return admin->Connect("127.0.0.1", password, port); })
                       : Attempt([&] { return admin->FStat(probe, *answer); });
      },
      kWatchdog);
  if (!returned) {
    ADD_FAILURE() << "the operation did not return within "
                  << std::chrono::duration_cast<std::chrono::seconds>(kWatchdog).count() << " s";
    // Closing the proxy's sockets may let it go; the thread keeps the
    // object alive if it does not.
    pair.reset();
    return;
  }
  EXPECT_TRUE(pair->management().Connections().at(0).fault_hit) << "the fault never hit";
  EXPECT_LE(outcome->took, kBound)
      << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(outcome->took).count()
      << " ms";

  const int state = admin->GetState();
  if (outcome->ok) {
    EXPECT_TRUE(field.harmless && row.kind == FaultKind::kFlip) << "the fault went unnoticed";
    // Whatever happened, an answer given must be the true one.
    if (field.step == Step::kHandshake) {
      FirewallSystemInfo info;
      admin->GetFirewallInfo(info);
      EXPECT_TRUE(SameInfo(info, truth.info)) << "a wrong description: " << info.m_HostName;
    } else {
      EXPECT_EQ(answer->st_size, truth.probe_stat.st_size);
      EXPECT_EQ(answer->st_mode, truth.probe_stat.st_mode);
      EXPECT_EQ(answer->st_mtime, truth.probe_stat.st_mtime);
    }
  } else {
    EXPECT_NE(outcome->err, 0) << "failed without a reason";
    // A Connect that fails after the handshake, while it reads the
    // description, disconnects again and ends in state 0; its errno then
    // tells what happened to the connection.
    const int seen = state == QMAPI::disconnected && field.step == Step::kHandshake
                         ? StateOfErrno(outcome->err)
                         : state;
    const bool rejected = field.like_password && row.kind == FaultKind::kFlip &&
                          outcome->err == EACCES && state != QMAPI::connected;
    switch (row.kind) {
      case FaultKind::kCut:
      case FaultKind::kReset:
        EXPECT_EQ(seen, QMAPI::connection_lost) << "state " << state << ", errno " << outcome->err;
        break;
      case FaultKind::kSilence:
        EXPECT_EQ(seen, QMAPI::not_responding) << "state " << state << ", errno " << outcome->err;
        break;
      default:
        EXPECT_TRUE(rejected || seen == QMAPI::connection_lost || seen == QMAPI::not_responding)
            << "state " << state << ", errno " << outcome->err;
    }
  }

  EXPECT_TRUE(RunBounded([admin] { admin->Disconnect(); }, kWatchdog)) << "Disconnect hung";
  admin.reset();
  pair.reset();
  // The emulator lets go of its side a moment after the proxy closes it.
  int now = qmapi_test::CountOpenDescriptors();
  for (auto end = Clock::now() + 10s; now > descriptors && Clock::now() < end;
       now = qmapi_test::CountOpenDescriptors())
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(now, descriptors) << "descriptors left open:" << Added(open_before);
}

std::string ParamName(const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); }

#define FAULT_TABLE_MODE(name, mode)                                                    \
  INSTANTIATE_TEST_SUITE_P(name, FaultTable, ::testing::ValuesIn(RowsFor(mode, false)), \
                           ParamName);                                                  \
  INSTANTIATE_TEST_SUITE_P(DISABLED_##name##Pending, FaultTable,                        \
                           ::testing::ValuesIn(RowsFor(mode, true)), ParamName)

FAULT_TABLE_MODE(Password, Mode::kPassword);
FAULT_TABLE_MODE(NegotiatedDes, Mode::kDes);
FAULT_TABLE_MODE(NegotiatedRc2, Mode::kRc2);

}  // namespace
