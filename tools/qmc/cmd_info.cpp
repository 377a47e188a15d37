// info and exec: the firewall's description, and commands run on it.
#include <cerrno>
#include <string>

#include "command.h"
#include "session.h"

namespace {

// Maps the firewall's system type to the word used in both outputs; any value other than the three
// listed reads "unknown".
const char* system_name(int type) {
  switch (type) {
    case QMAPI::system_unix: return "unix";
    case QMAPI::system_windows_nt: return "windows-nt";
    case QMAPI::system_appliance: return "appliance";
    default: return "unknown";
  }
}

// Maps the connection state the same way; JSON also keeps the raw number next to this name.
const char* state_name(int state) {
  switch (state) {
    case QMAPI::disconnected: return "disconnected";
    case QMAPI::disconnecting: return "disconnecting";
    case QMAPI::connecting: return "connecting";
    case QMAPI::connected: return "connected";
    case QMAPI::reading_description: return "reading description";
    case QMAPI::connection_lost: return "connection lost";
    case QMAPI::not_responding: return "not responding";
    default: return "unknown";
  }
}

// Joins the three version parts with dots, e.g. major 4, minor 2 and patch 1 give "4.2.1".
std::string version_text(const FirewallSystemInfo& i) {
  return std::to_string(i.m_MajorVersion) + "." + std::to_string(i.m_MinorVersion) + "." +
         std::to_string(i.m_PatchVersion);
}

// What protects the management connection's traffic.
struct Protection {
  const char* mode;       // "password", "negotiated"; nullptr when not connected
  const char* cipher;     // "DES", "RC2/40"
  const char* integrity;  // "MD5", "HMAC-MD5"
  const char* key;        // where the key comes from
};

// protection_none, and any value the switch does not list, yields all null pointers; callers test
// mode alone to tell that case apart.
Protection protection_of(QMAPI::FIREWALL_PROTECTION p) {
  switch (p) {
    case QMAPI::protection_password: return {"password", "DES", "MD5", "56-bit key from the password"};
    case QMAPI::protection_negotiated_des: return {"negotiated", "DES", "HMAC-MD5", "negotiated 56-bit key"};
    case QMAPI::protection_negotiated_rc2_40:
      return {"negotiated", "RC2/40", "HMAC-MD5", "negotiated 40-bit key"};
    case QMAPI::protection_none: break;
  }
  return {nullptr, nullptr, nullptr, nullptr};
}

// Returns nullptr for a direct connection, which run_info turns into a JSON null.
const char* tunnel_kind(const Tunnel& t) {
  switch (t.kind) {
    case Tunnel::Kind::jump: return "jump";
    case Tunnel::Kind::proxy_command: return "proxy-command";
    case Tunnel::Kind::none: break;
  }
  return nullptr;
}

int run_info(Session& s, const Parsed&) {
  FirewallSystemInfo info;
  // A failure to read the description ends the command before anything is printed.
  if (!s.admin().GetFirewallInfo(info)) return s.remote_fail("cannot read the description");
  int state = s.admin().GetState();
  bool local = s.admin().IsLocal();
  bool gateway = s.admin().IsGatewayUp(false);
  const Target& t = s.target();
  if (s.out().json()) {
    Json j = Json::object();
    j.set("host", t.label);
    j.set("address", t.address);
    j.set("port", static_cast<int>(t.port));
    j.set("hostname", info.m_HostName);
    j.set("firewall_address", info.m_Address);
    j.set("system", system_name(info.m_SystemType));
    j.set("system_type", info.m_SystemType);
    j.set("model_class", info.m_ModelClass);
    j.set("version", version_text(info));
    j.set("install_dir", info.m_InstallDir);
    j.set("config_dir", info.m_ConfigDir);
    j.set("etc_dir", info.m_EtcDir);
    j.set("path3", info.m_Path3);
    j.set("path4", info.m_Path4);
    j.set("local", local);
    j.set("state", state);
    j.set("state_name", state_name(state));
    j.set("gateway_up", gateway);
    j.set("service_restart", info.m_bServiceRestart);
    j.set("halt_allowed", info.m_bHaltAllowed);
    j.set("reboot_allowed", info.m_bRebootAllowed);
    // The JSON protection object leaves out the key text; when not connected, protection is null
    // rather than absent.
    Protection p = protection_of(s.admin().GetProtection());
    if (p.mode) {
      Json pj = Json::object();
      pj.set("mode", p.mode);
      pj.set("cipher", p.cipher);
      pj.set("integrity", p.integrity);
      j.set("protection", pj);
    } else {
      j.set("protection", Json());
    }
    const Tunnel& tunnel = t.tunnel;
    if (const char* kind = tunnel_kind(tunnel)) {
      Json tj = Json::object();
      tj.set("kind", kind);
      // A jump tunnel lists its hops in order; the other kind carries its command instead.
      if (tunnel.kind == Tunnel::Kind::jump) {
        Json hops = Json::array();
        for (const auto& h : tunnel.hops) hops.push(h);
        tj.set("hops", hops);
      } else {
        tj.set("command", tunnel.command);
      }
      j.set("tunnel", tj);
    } else {
      j.set("tunnel", Json());
    }
    s.out().emit(j);
    return kExitOk;
  }
  auto yes_no = [](bool b) { return std::string(b ? "yes" : "no"); };
  // Model class 5 is printed as "none recognised"; any other value is printed as its number.
  std::string model = info.m_ModelClass == 5 ? "none recognised" : std::to_string(info.m_ModelClass);
  std::string address = t.where();
  // The heading shows the label alone when it equals the address, otherwise "label (address)".
  Table table({"firewall", t.label == address ? address : t.label + " (" + address + ")"});
  table.row({"host name", info.m_HostName});
  table.row({"address", info.m_Address});
  table.row({"system", std::string(system_name(info.m_SystemType)) + ", model class " + model});
  table.row({"version", version_text(info)});
  table.row({"install dir", info.m_InstallDir});
  table.row({"config dir", info.m_ConfigDir});
  table.row({"etc dir", info.m_EtcDir});
  table.row({"local", yes_no(local) + (local ? " (qmc runs on the firewall)" : "")});
  table.row({"state", state_name(state)});
  table.row({"gateway", gateway ? "up" : "down"});
  table.row({"can restart", "service " + yes_no(info.m_bServiceRestart) + ", halt " +
                                yes_no(info.m_bHaltAllowed) + ", reboot " +
                                yes_no(info.m_bRebootAllowed)});
  Protection p = protection_of(s.admin().GetProtection());
  // Three forms: "none (not connected)" when mode is null; for password mode fixed DES and MD5
  // wording plus the key text; otherwise e.g. "negotiated: RC2/40 records, negotiated 40-bit key,
  // HMAC-MD5".
  table.row({"protection",
             !p.mode ? std::string("none (not connected)")
             : std::string(p.mode) == "password"
                 ? std::string("password mode: DES records, MD5 checksum, ") + p.key
                 : std::string("negotiated: ") + p.cipher + " records, " + p.key + ", " +
                       p.integrity});
  table.row({"tunnel", t.tunnel.kind == Tunnel::Kind::none ? "none (direct TCP)"
                                                          : t.tunnel.describe()});
  table.print(s.out());
  return kExitOk;
}

// The remote command's result as this program's exit status.  A result
// beyond what an exit status holds must still read as a failure.
int exit_status_of(int result) {
  // Examples: 0 gives 0 and 3 gives 3, while 256 or -1 give kExitRemote, so a result that an exit
  // status would wrap to 0 can never read as success.
  if (result >= 0 && result <= 255) return result;
  return kExitRemote;
}

int run_exec(Session& s, const Parsed& p) {
  std::string command;
  // The operands are joined with single blanks, so ["uname", "-a"] becomes "uname -a"; the
  // firewall's shell splits the words again, so an operand that held blanks becomes several words.
  for (const auto& a : p.args) command += (command.empty() ? "" : " ") + a;
  bool capture = p.has("output");
  // Stays -1 if the call does not set it, which exit_status_of turns into kExitRemote.
  int result = -1;
  std::string output;
  bool ok = capture ? s.admin().ShellOutput(command, &result, output)
                    : s.admin().Shell(command, &result);
  if (!ok) return s.remote_fail("cannot run \"" + command + "\"");
  // An interruption during the remote run takes precedence over reporting the result.
  if (int st = s.interrupted_status()) return st;
  if (s.out().json()) {
    Json j = Json::object();
    j.set("command", command);
    j.set("result", result);
    if (capture) j.set("output", output);
    s.out().emit(j);
  } else {
    // Captured output is written as received, with no line ending added.
    if (capture) s.out().write(output.data(), output.size());
    // The result line is dropped only when --quiet and -o are both given; without -o it is the
    // only thing printed, so it always appears.
    if (!s.globals().quiet || !capture) s.out().line("result: " + std::to_string(result));
  }
  // The command ends with the remote command's status rather than kExitOk, even after a successful
  // run.
  return exit_status_of(result);
}

// info takes no operands; exec needs at least one word and accepts any number.
const CommandRegistrar registrar({
    {.name = "info",
     .operands = "",
     .summary = "Show the firewall's description: system, version, directories, state, gateway",
     .details = "Example:\n  qmc -H fw1 info\n  qmc -H fw1 info --json | jq .version\n",
     .run = run_info},
    {.name = "exec",
     .operands = "[-o] COMMAND...",
     .summary = "Run a command on the firewall and end with its exit status",
     .details = "The words of COMMAND are joined with blanks and run by the firewall's shell.\n"
                "qmc ends with the command's exit status (1 when it is beyond 0 to 255), and\n"
                "with 255 when qmc itself fails.  With -o, what the command printed is shown.\n"
                "\nExample:\n  qmc -H fw1 exec -o -- uname -a\n",
     .options = {{"output", 'o', nullptr, "show what the command printed"}},
     .min_args = 1,
     .max_args = -1,
     .options_first = true,
     .run = run_exec},
});

}  // namespace
