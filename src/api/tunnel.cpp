// Stream factories whose streams are proxy processes: the system's ssh
// through jump hosts, or a proxy command run by /bin/sh.
#include "qmapi/qmtunnel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "protocol/channel.h"
#include "support/msglog.h"
#include "support/platform/child.h"
#include "support/platform/net.h"

namespace QMAPI {

namespace {

// After the library closed its end, a process gets this long to end by
// itself (ssh forwards the end of its input and leaves), then as long again
// after SIGTERM before SIGKILL.
constexpr int kEndGraceMs = 1000;

// One single-quoted shell word: every character stands for itself.
std::string shell_word(const std::string& text) {
  // Each quote inside is closed, escaped and reopened; for example it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

bool has_control_or_space(const std::string& text) {
  // Space, every byte below it, and DEL all count; bytes above 0x7f do not.
  for (unsigned char ch : text)
    if (ch <= ' ' || ch == 0x7f) return true;
  return false;
}

// A host text that can stand as an argument of ssh: not empty, no option,
// nothing that ssh or a shell behind it would split.
bool usable_word(const std::string& text) {
  // A leading '-' would be read as an option of ssh instead of a host.
  return !text.empty() && text[0] != '-' && !has_control_or_space(text);
}

// "[user@]host[:port]" with an IPv6 host in brackets: the destination
// "[user@]host" and the port ("" when none).
bool split_hop(const std::string& hop, std::string& destination, std::string& port) {
  // The last '@' is the split point, so the user part may itself contain '@'; it keeps its '@' for
  // joining again.
  size_t at = hop.rfind('@');
  std::string user = at == std::string::npos ? "" : hop.substr(0, at + 1);
  std::string rest = at == std::string::npos ? hop : hop.substr(at + 1);
  port.clear();
  // A bracketed host takes a port only as "]:digits"; "[::1]x" and "[::1]:" are refused. Example:
  // "u@[::1]:2222" gives destination "u@::1" and port "2222".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || after.size() == 1) return false;
      port = after.substr(1);
    }
    rest = rest.substr(1, close - 1);
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      // Two or more colons without brackets are read as a whole IPv6 address, so "fe80::1" gets no
      // port.
      if (rest.find(':', colon + 1) != std::string::npos) {
        // A bare IPv6 address: no port.
      } else {
        port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
      }
    }
  }
  // An empty host, or a port containing anything but digits, is refused.
  if (rest.empty() || (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos))
    return false;
  destination = user + rest;
  return true;
}

// Ends and reaps a proxy process whose stream the library has closed.
void finish(long pid, const TunnelExitReport& report) {
  int status = 0;
  // A process that ends by itself within the grace time is reaped here; only a non-zero status is
  // reported, and only when a report callback is set.
  int r = plat_child_wait(pid, kEndGraceMs, &status);
  if (r == 1) {
    if (status != 0 && report) report(status);
    return;
  }
  // A failed wait gives up without signalling the process.
  if (r < 0) return;
  // Escalates from plat_child_signal with false to plat_child_signal with true, each followed by
  // one more grace period.
  plat_child_signal(pid, false);
  if (plat_child_wait(pid, kEndGraceMs, &status) == 1) return;
  plat_child_signal(pid, true);
  plat_child_wait(pid, kEndGraceMs, &status);
}

bool site_local(const plat_addr& a) {
  const uint8_t* b = a.bytes;
  if (a.family == plat_family::ipv4)
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, loopback, 16) == 0) return true;
  // An IPv4 address carried inside IPv6 is judged by its last four bytes, as an IPv4 address.
  if (std::memcmp(b, mapped, 12) == 0) {
    plat_addr v4{};
    v4.family = plat_family::ipv4;
    std::memcpy(v4.bytes, b + 12, 4);
    return site_local(v4);
  }
  // Also local: a first byte of 0xfc or 0xfd, or 0xfe followed by a second byte whose top two bits
  // are 10.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string address_text(const plat_addr& a) {
  char text[64];
  const uint8_t* b = a.bytes;
  if (a.family == plat_family::ipv4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  // Writes eight hex groups without leading zeros and without "::" shortening, for example
  // "fe80:0:0:0:0:0:0:1".
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(text, sizeof text, "%s%x", i ? ":" : "", (b[i] << 8) | b[i + 1]);
    out += text;
  }
  return out;
}

}  // namespace

// Returns -1 when the name cannot be resolved, 0 when some address is outside the local ranges
// (the first such address is written to outside), and 1 when every address is local. A literal
// address skips the lookup.
int IsSiteLocal(const std::string& host, std::string* outside) {
  plat_addr addresses[kMaxHostAddresses];
  size_t count = 1;
  if (!parse_host_address(host.c_str(), &addresses[0])) {
    char canon[256];
    if (plat_resolve(host.c_str(), addresses, kMaxHostAddresses, &count, canon, sizeof canon) != 0)
      return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (site_local(addresses[i])) continue;
    if (outside) *outside = address_text(addresses[i]);
    return 0;
  }
  return 1;
}

bool ExpandProxyCommand(const std::string& command, const std::string& host, unsigned short port,
                        std::string& expanded) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '%') {
      out += command[i];
      continue;
    }
    char next = i + 1 < command.size() ? command[i + 1] : '\0';
    // The host and port are quoted so that the shell takes each one as a single word; for example
    // "nc %h %p" with host fw and port 22 becomes "nc 'fw' '22'".
    if (next == 'h')
      out += shell_word(host);
    else if (next == 'p')
      out += shell_word(std::to_string(port));
    else if (next == '%')
      out += '%';
    else {
      // A '%' at the very end has no letter after it and is logged as "% ".
      msglog("343 tunnel Warning: proxy command: unknown escape \"%%%c\"", next ? next : ' ');
      errno = EINVAL;
      return false;
    }
    // Skips the escape letter that was just handled.
    ++i;
  }
  expanded = out;
  return true;
}

bool JumpCommand(const std::vector<std::string>& hops, const std::string& host,
                 unsigned short port, const TunnelOptions& options,
                 std::vector<std::string>& argv) {
  // Every refusal is logged, sets EINVAL and makes the call return false.
  auto refuse = [](const char* what, const std::string& text) {
    msglog("343 tunnel Warning: jump host: %s \"%.128s\" refused", what, text.c_str());
    errno = EINVAL;
    return false;
  };
  if (hops.empty()) return refuse("list", "");
  if (!usable_word(host)) return refuse("firewall address", host);
  for (const std::string& hop : hops)
    if (!usable_word(hop) || hop.find(',') != std::string::npos) return refuse("hop", hop);
  std::string destination, hop_port;
  // Only the last hop is split into destination and port; earlier hops are passed to ssh as they
  // are.
  if (!split_hop(hops.back(), destination, hop_port)) return refuse("hop", hops.back());

  std::vector<std::string> out{options.ssh.empty() ? "ssh" : options.ssh};
  if (options.batchMode) out.insert(out.end(), {"-o", "BatchMode=yes"});
  if (options.connectTimeout > 0)
    out.insert(out.end(), {"-o", "ConnectTimeout=" + std::to_string(options.connectTimeout)});
  if (hops.size() > 1) {
    std::string earlier;
    // Example: hops {"a", "b", "u@c:2222"}, firewall fw and port 1984 give "ssh -J a,b -p 2222 -W
    // fw:1984 -- u@c", with the -o options before -J when set.
    for (size_t i = 0; i + 1 < hops.size(); ++i) earlier += (i ? "," : "") + hops[i];
    out.insert(out.end(), {"-J", earlier});
  }
  if (!hop_port.empty()) out.insert(out.end(), {"-p", hop_port});
  // An IPv6 firewall address goes in brackets before the port.
  bool v6 = host.find(':') != std::string::npos && host[0] != '[';
  std::string target = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // "--" ends the options, so the destination is never parsed as an option of ssh.
  out.insert(out.end(), {"-W", target, "--", destination});
  argv = std::move(out);
  return true;
}

StreamFactory CommandStreamFactory(
    std::function<bool(unsigned short port, std::vector<std::string>& argv)> command,
    TunnelExitReport onExit) {
  // Each call of the factory builds a fresh argv and starts a new process; nothing is shared
  // between calls except the captured command and callback.
  return [command, onExit](unsigned short port, Stream& stream) {
    std::vector<std::string> argv;
    if (!command(port, argv)) return false;
    if (argv.empty()) {
      errno = EINVAL;
      return false;
    }
    std::vector<const char*> raw;
    // The pointers point into argv, which lives until the lambda returns, past the spawn.
    for (const auto& a : argv) raw.push_back(a.c_str());
    raw.push_back(nullptr);
    int fd = -1;
    long pid = 0;
    if (plat_spawn_connected(raw.data(), &fd, &pid) != 0) {
      // msglog may change errno, so the spawn failure's errno is kept for the caller.
      int err = errno;
      msglog("343 tunnel Warning: cannot run %.128s: %m", argv[0].c_str());
      errno = err;
      return false;
    }
    // One descriptor serves both directions.
    stream.readFd = stream.writeFd = fd;
    // The stream's close reaps the process through finish, with the same exit report.
    stream.onClose = [pid, onExit] { finish(pid, onExit); };
    return true;
  };
}

StreamFactory ProxyCommandFactory(const std::string& command, const std::string& host,
                                  TunnelExitReport onExit) {
  return CommandStreamFactory(
      [command, host](unsigned short port, std::vector<std::string>& argv) {
        std::string line;
        if (!ExpandProxyCommand(command, host, port, line)) return false;
        // The expanded line is run by /bin/sh, so pipes and redirections in the command work.
        argv = {"/bin/sh", "-c", line};
        return true;
      },
      std::move(onExit));
}

StreamFactory JumpHostFactory(const std::vector<std::string>& hops, const std::string& host,
                              const TunnelOptions& options, TunnelExitReport onExit) {
  return CommandStreamFactory(
      [hops, host, options](unsigned short port, std::vector<std::string>& argv) {
        // Options are captured by value, so later changes to the caller's TunnelOptions do not
        // reach the factory.
        return JumpCommand(hops, host, port, options, argv);
      },
      std::move(onExit));
}

}  // namespace QMAPI
