/*
 * Simulates the firewall gateway for the emulator. classify_host_command turns a shell command
 * into a HostAction, which RunHostCommand applies to the Gateway's up state and counters instead
 * of running it. The gateway-control protocol is served by Answer: Session::Write passes it one
 * command, and Session::Read hands out the reply in pieces bounded by the read chunk. One mutex
 * guards all gateway state. Answer and Listing expect it to be held, so methods that call other
 * locking methods take it in separate scopes rather than nesting it.
 */
#include "gateway.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>

namespace qmsim {
namespace {

// Skips leading white space and returns the next run of non-space characters. *after is set just
// past that run, so a command of only spaces gives an empty word.
std::string first_word(const std::string& command, size_t* after) {
  size_t b = 0;
  while (b < command.size() && std::isspace(static_cast<unsigned char>(command[b]))) ++b;
  size_t e = b;
  while (e < command.size() && !std::isspace(static_cast<unsigned char>(command[e]))) ++e;
  if (after) *after = e;
  return command.substr(b, e - b);
}

// Keeps the text after the last slash or backslash and lowercases it, so "C:\Bin\STOPGW.CMD"
// becomes "stopgw.cmd".
std::string base_name(const std::string& word) {
  size_t slash = word.find_last_of("/\\");
  std::string name = slash == std::string::npos ? word : word.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

HostAction classify_host_command(const std::string& command) {
  size_t after = 0;
  std::string name = base_name(first_word(command, &after));
  if (name == "startgw2" || name == "startgw2.cmd") return HostAction::start_gateway;
  if (name == "stopgw" || name == "stopgw.cmd") return HostAction::stop_gateway;
  if (name == "restart" || name == "restart.cmd") return HostAction::restart;
  if (name == "reboot" || name == "reboot.exe") return HostAction::reboot;
  if (name == "halt" || name == "poweroff" || name == "shutdown" || name == "halt.exe" ||
      name == "poweroff.exe" || name == "shutdown.exe")
    return HostAction::halt;
  if (name == "init" || name == "telinit") {
    // "init 6" reboots; every other run level is treated as a halt, the
    // safe reading of a command that must never run for real.
    std::string level = first_word(command.substr(after), nullptr);
    return level == "6" ? HostAction::reboot : HostAction::halt;
  }
  return HostAction::none;
}

// The default table holds four connections started 60 seconds ago.
Gateway::Gateway() { table_ = SampleTable(4, 60); }

bool Gateway::IsUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The gateway counts as up only once the start delay has passed, so one started with a 500 ms
  // delay reports down for those 500 ms.
  return up_ && std::chrono::steady_clock::now() >= up_at_;
}

void Gateway::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start leaves up_at_ unchanged, so it cannot push an already running gateway's
  // readiness later.
  if (up_) return;
  up_ = true;
  up_at_ = std::chrono::steady_clock::now() + start_delay_;
}

void Gateway::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = false;
}

void Gateway::SetStartDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_delay_ = delay;
}

void Gateway::SetConnections(std::vector<SimConnection> table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = std::move(table);
}

std::vector<SimConnection> Gateway::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

std::vector<SimConnection> Gateway::SampleTable(size_t count, long age) {
  static const char* const kServices[] = {"telnet", "ftp", "http", "smtp", "nntp"};
  // All connections share one start time, `age` seconds before the wall clock.
  long start = static_cast<long>(std::time(nullptr)) - age;
  std::vector<SimConnection> table;
  for (size_t i = 0; i < count; ++i) {
    SimConnection c;
    // The management service's own connection is always among them.
    c.service = i == 0 ? "readmarl" : kServices[(i - 1) % 5];
    // The address parts wrap every 250 entries. For i = 300 the third part is 1, the last part 51
    // and the port 1324; field3's port is 20 + 300 % 60 = 20, and the service is index 299 % 5 =
    // 4, "nntp".
    c.field2 = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":" +
               std::to_string(1024 + i);
    c.field3 = "192.168.1.2:" + std::to_string(i == 0 ? 418 : 20 + i % 60);
    c.id = i + 1;
    c.start = start;
    table.push_back(c);
  }
  return table;
}

void Gateway::SetReadChunk(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A zero chunk becomes 1, so every read of a non-empty answer makes progress.
  read_chunk_ = std::max<size_t>(bytes, 1);
}

void Gateway::SetAppliance(bool appliance) {
  std::lock_guard<std::mutex> lock(mutex_);
  appliance_ = appliance;
}

void Gateway::SetListingCut(bool cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_cut_ = cut;
}

void Gateway::SetFailingCommand(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_command_ = letter;
}

void Gateway::SetStopRefused(bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_refused_ = refused;
}

void Gateway::SetServiceRestart(bool allowed) {
  std::lock_guard<std::mutex> lock(mutex_);
  service_restart_ = allowed;
}

bool Gateway::IsAppliance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appliance_;
}

GatewayCounters Gateway::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void Gateway::CountStartRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.start_requests;
}

int Gateway::RunHostCommand(HostAction action, int* error, bool* end_service) {
  *end_service = false;
  switch (action) {
    case HostAction::start_gateway: {
      // The counter is bumped in its own scope because Start locks the same non-recursive mutex;
      // holding it across that call would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.start_scripts;
    }
      Start();
      return 0;
    case HostAction::stop_gateway: {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.stop_scripts;
      // Unlike the "S" command, the stop script ignores stop_refused_.
      up_ = false;
      return 0;
    }
    case HostAction::halt:
    case HostAction::reboot:
    case HostAction::restart: {
      std::lock_guard<std::mutex> lock(mutex_);
      // Halt and reboot need an appliance model. Restart also passes when service restarts are
      // allowed. Each refusal is counted and reported as EPERM.
      if (!appliance_ && !(action == HostAction::restart && service_restart_)) {
        ++counters_.refused_host_commands;
        *error = EPERM;
        return -1;
      }
      if (action == HostAction::halt) ++counters_.halts;
      if (action == HostAction::reboot) ++counters_.reboots;
      if (action == HostAction::restart) ++counters_.restarts;
      *end_service = true;
      return 0;
    }
    case HostAction::none:
      break;
  }
  *error = EINVAL;
  return -1;
}

// Commands and answers of the gateway-control service:
//   "Gxx\n"      greeting            -> "GOK\n"
//   "S\n"        stop the gateway    -> "SOK\n", the gateway goes down
//                                       ("SERR\n" when told to refuse)
//   "S<id>\n"    kill connection id  -> "SOK\n", or "SERR\n" when unknown
//   "R\n"        reconfigure         -> "ROK\n"
//   "D\n"        list connections    -> one line per connection, "DEOF\n"
// Anything else                      -> "ERR\n"
std::string Gateway::Answer(const std::string& command) {
  // The lock is held for the whole answer so the table and counters stay consistent while Listing,
  // which takes no lock itself, runs.
  std::lock_guard<std::mutex> lock(mutex_);
  // Every command must end in a line feed; "S" without one gets "ERR".
  if (command.empty() || command.back() != '\n') return "ERR\n";
  std::string body = command.substr(0, command.size() - 1);
  // Any body starting with G is a greeting, whatever follows the letter.
  if (!body.empty() && body[0] == 'G') {
    ++counters_.greetings;
    return "GOK\n";
  }
  if (body == "S") {
    ++counters_.stop_commands;
    if (stop_refused_) return "SERR\n";
    up_ = false;
    return "SOK\n";
  }
  unsigned long id = 0;
  // The id must be all decimal digits. "S12" kills id 12, "S12x" or "S-1" gives "ERR", and an id
  // not in the table gives "SERR".
  if (body.size() > 1 && body[0] == 'S') {
    const char* end = body.data() + body.size();
    auto [stop, ec] = std::from_chars(body.data() + 1, end, id, 10);
    if (ec != std::errc() || stop != end) return "ERR\n";
    auto it = std::find_if(table_.begin(), table_.end(),
                           [id](const SimConnection& c) { return c.id == id; });
    if (it == table_.end()) return "SERR\n";
    table_.erase(it);
    ++counters_.kills;
    return "SOK\n";
  }
  if (body == "R") {
    ++counters_.reconfigures;
    return "ROK\n";
  }
  if (body == "D") return Listing();
  return "ERR\n";
}

std::string Gateway::Listing() const {
  std::string out;
  for (const SimConnection& c : table_) {
    out += c.mark;
    out += ' ' + c.service + ' ' + c.field2 + ' ' + c.field3 + ' ' + std::to_string(c.id) + ' ' +
           std::to_string(c.start) + '\n';
  }
  // With listing_cut_ set, the closing "DEOF" line is left off, and the session then fails further
  // reads.
  if (!listing_cut_) out += "DEOF\n";
  return out;
}

long Gateway::Session::Write(const char* data, size_t size, int* err) {
  {
    std::lock_guard<std::mutex> lock(gateway_.mutex_);
    // A command beginning with the failing letter fails with EIO and leaves the previous pending
    // answer in place.
    if (gateway_.failing_command_ != 0 && size > 0 && data[0] == gateway_.failing_command_) {
      *err = EIO;
      return -1;
    }
  }
  // The lock is released first because Answer takes it again.
  pending_ = gateway_.Answer(std::string(data, size));
  taken_ = 0;
  {
    std::lock_guard<std::mutex> lock(gateway_.mutex_);
    // Only a "D" command written while listing_cut_ is set marks the session as cut.
    cut_ = gateway_.listing_cut_ && size > 0 && data[0] == 'D';
  }
  return static_cast<long>(size);
}

std::string Gateway::Session::Read(size_t count) {
  size_t chunk;
  {
    std::lock_guard<std::mutex> lock(gateway_.mutex_);
    chunk = gateway_.read_chunk_;
  }
  // Each read returns at most the requested count, the chunk size and what is left. A 25-byte
  // answer with a chunk of 10 reads as 10, 10, 5, then empty.
  size_t n = std::min({count, chunk, pending_.size() - taken_});
  std::string piece = pending_.substr(taken_, n);
  taken_ += n;
  return piece;
}

}  // namespace qmsim
