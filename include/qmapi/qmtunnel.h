/// @file
/// @brief Stream factories that reach a firewall through a proxy process:
/// the system's ssh through jump hosts, or a proxy command, for
/// FirewallAdmin::ConnectVia().
///
/// Each stream is a new process whose standard input and output are one
/// end of a socket pair; its standard error is the calling process's, so
/// that ssh's prompts and errors stay visible.  When the library closes the
/// stream, the process gets a second to end by itself, then SIGTERM, then
/// SIGKILL, and is always reaped.  POSIX systems only: elsewhere the
/// factories fail with ENOTSUP.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qmapi/export.h"
#include "qmapi/qmadmin.h"

namespace QMAPI {

/// @brief How JumpHostFactory() runs ssh.
struct TunnelOptions {
  /// The ssh program, looked up in PATH when it holds no "/".
  std::string ssh = "ssh";
  /// Adds "-o BatchMode=yes": no prompt for a password or a host key, for
  /// programs without a terminal.
  bool batchMode = false;
  /// Adds "-o ConnectTimeout=N" when above 0: seconds for ssh's own TCP
  /// connects.
  int connectTimeout = 0;
};

/// @brief Called with the exit status of a proxy process that ended by
/// itself with a status other than 0 (ssh's 255 for a refused login or an
/// unreachable bastion, 128 + N for signal N), at the latest when its
/// stream is closed.  Runs on the thread that closes the stream.
using TunnelExitReport = std::function<void(int status)>;

/// @brief Expands a proxy command as OpenSSH's ProxyCommand does: "%h" the
/// host, "%p" the port, "%%" a "%".
///
/// The host and the port are inserted as single-quoted shell words, so
/// that no host text can add commands to the line that /bin/sh runs.
/// @param command The command, for instance "ssh -W %h:%p bastion".
/// @param host The firewall's address or name, as the last hop sees it.
/// @param port The port to reach.
/// @param expanded Receives the command line.
/// @return true; false with errno EINVAL for another "%" escape or a "%"
/// at the end.
QMAPI_EXPORT bool ExpandProxyCommand(const std::string& command, const std::string& host,
                                     unsigned short port, std::string& expanded);

/// @brief The arguments of the ssh command that reaches @p host : @p port
/// through jump hosts: "ssh [options] [-J hop1,...] [-p PORT] -W host:port
/// [user@]lasthop".
/// @param hops The jump hosts in order, each "[user@]host[:port]" (an IPv6
/// host in brackets before a port).
/// @param host The firewall's address or name, as the last hop sees it.
/// @param port The port to reach.
/// @param options The ssh program and its options.
/// @param argv Receives the program and its arguments.
/// @return true; false with errno EINVAL when there is no hop, or a hop or
/// the host is empty, starts with "-", or holds white space, a comma
/// inside a hop, or a control character.
QMAPI_EXPORT bool JumpCommand(const std::vector<std::string>& hops, const std::string& host,
                              unsigned short port, const TunnelOptions& options,
                              std::vector<std::string>& argv);

/// @brief A factory whose streams are processes: for each port it runs the
/// program and arguments that @p command gives.
/// @param command Fills the arguments for a port (argv[0] the program,
/// looked up in PATH); returns false with errno to refuse.
/// @param onExit Optional report of a process that failed by itself.
/// @return The factory.  It fails with the errno of @p command, or of the
/// process's start (ENOENT when the program is not found).
QMAPI_EXPORT StreamFactory CommandStreamFactory(
    std::function<bool(unsigned short port, std::vector<std::string>& argv)> command,
    TunnelExitReport onExit = {});

/// @brief A factory that runs an OpenSSH-style proxy command through
/// "/bin/sh -c" for each stream, expanded by ExpandProxyCommand().
/// @param command The proxy command.
/// @param host The firewall's address or name, for "%h".
/// @param onExit Optional report of a process that failed by itself.
/// @return The factory; it fails with EINVAL for a command that does not
/// expand.
QMAPI_EXPORT StreamFactory ProxyCommandFactory(const std::string& command, const std::string& host,
                                               TunnelExitReport onExit = {});

/// @brief A factory that runs the system's ssh through jump hosts for each
/// stream (JumpCommand()).  The user's ssh configuration, agent and
/// known hosts apply, because it is their ssh.
/// @param hops The jump hosts in order.
/// @param host The firewall's address or name, as the last hop sees it.
/// @param options The ssh program and its options.
/// @param onExit Optional report of a process that failed by itself.
/// @return The factory; it fails with EINVAL for hops or a host that
/// JumpCommand() refuses.
QMAPI_EXPORT StreamFactory JumpHostFactory(const std::vector<std::string>& hops,
                                           const std::string& host,
                                           const TunnelOptions& options = {},
                                           TunnelExitReport onExit = {});

/// @brief Tells whether a firewall's address stays within the site, so that
/// the management protocol's weak protection never crosses a network that
/// others run: loopback (127.0.0.0/8, ::1), the private IPv4 ranges
/// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16), link-local (169.254.0.0/16,
/// fe80::/10) and unique-local IPv6 (fc00::/7), also as IPv4-mapped IPv6.
/// The shared range of carrier-grade NAT (100.64.0.0/10) does not count:
/// its traffic crosses a provider's network.
/// @param host An address in numbers (IPv6 with or without brackets) or a
/// name, which is looked up; a name counts only when every address it has
/// does.
/// @param outside Receives the first address outside those ranges, as
/// text (may be null).
/// @return 1 within the site, 0 outside, -1 with errno when the name does
/// not resolve (ENOENT, EAGAIN, EIO).
QMAPI_EXPORT int IsSiteLocal(const std::string& host, std::string* outside = nullptr);

}  // namespace QMAPI
