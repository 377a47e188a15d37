// Connects to a firewall and prints its description.
//
//   QMAPI_PASSWORD=... describe HOST[:PORT]
//   describe --password-file FILE HOST[:PORT]
#include <cstdio>
#include <string>

#include "example.h"
#include "qmapi/qmadmin.h"
#include "qmapi/version.h"

namespace {

// Maps the firewall's system type to the word on the "system" line; any type other than the three
// listed prints "unknown".
const char* SystemName(int type) {
  switch (type) {
    case QMAPI::system_unix: return "unix";
    case QMAPI::system_windows_nt: return "windows-nt";
    case QMAPI::system_appliance: return "appliance";
    default: return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv) {
  example::ProgramName() = "describe";
  example::Arguments args;
  example::Target target;
  // Exactly one operand, HOST[:PORT], is accepted. An unknown option, an option without its value,
  // a port outside 1..65535 or an empty host all give the usage text and status 2.
  if (!example::ParseArguments(argc, argv, {}, args) || args.operands.size() != 1 ||
      !example::ParseTarget(args.operands[0], target)) {
    std::fprintf(stderr, "usage: describe [--password-file FILE] HOST[:PORT]\n"
                         "The password comes from the file or from QMAPI_PASSWORD.\n");
    return example::kUsage;
  }
  std::string password;
  // ReadPassword has already printed any nonzero status, so no connection is tried without a
  // password.
  if (int status = example::ReadPassword(args, password)) return status;

  FirewallAdmin admin;
  int status = example::Connect(admin, target, password);
  // The password is wiped whether Connect succeeded or not, so it is not kept through the printing
  // below.
  example::Wipe(password);
  if (status != example::kOk) return status;

  // The description was read while connecting; this hands over a copy.
  FirewallSystemInfo info;
  // RequestFailed uses the connection state to choose status 3 for a lost or silent connection,
  // and 1 otherwise.
  if (!admin.GetFirewallInfo(info)) return example::RequestFailed(admin, "cannot read the description");
  std::printf("firewall     %s (qmapi %s)\n", target.Where().c_str(), QMAPI_VERSION);
  std::printf("host name    %s\n", info.m_HostName.c_str());
  std::printf("address      %s\n", info.m_Address.c_str());
  std::printf("system       %s\n", SystemName(info.m_SystemType));
  std::printf("version      %u.%u.%u\n", info.m_MajorVersion, info.m_MinorVersion,
              info.m_PatchVersion);
  std::printf("install dir  %s\n", info.m_InstallDir.c_str());
  std::printf("state dir    %s\n", info.m_ConfigDir.c_str());
  std::printf("this machine %s\n", admin.IsLocal() ? "yes" : "no");
  admin.Disconnect();
  return example::kOk;
}
