// The Windows NT firewall: drive-letter paths, no "gwconsock", commands run
// by the built-in interpreter of nt_host (never by a shell), and text files
// kept with CR LF line ends.
#include <cctype>
#include <fstream>

#include "host.h"
#include "nt_host.h"
#include "sim_sys.h"

namespace qmsim {
namespace {

class WindowsNtPersonality : public HostPersonality {
 public:
  bool Prepare(const Host&, std::string*) override { return true; }

  // The installation directory comes in the "/C=/path" form the service
  // uses for it; the other paths carry a plain drive letter, which the
  // emulator's own paths already have on Windows.
  std::string Description(const Host& host) const override {
    const Layout& l = host.layout();
    const std::string install = OnDrive(l.install);
    return "/" + install.substr(0, 1) + "=" + install.substr(2) + " " + OnDrive(l.state) + " " +
           OnDrive(l.log) + " " + OnDrive(l.etc);
  }

  static std::string OnDrive(const std::string& path) {
    const bool lettered =
        path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    return lettered ? path : "C:" + path;
  }

  std::string NativePath(const std::string& path) const override {
    std::string p = path;
    for (char& c : p)
      if (c == '\\') c = '/';
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p.erase(0, 2);
    return p;
  }

  int Run(const Host& host, const std::string& command, int*) override {
    NtHost nt;
    nt.map_path = [&host](const std::string& fw, std::string* local) {
      return host.Confine(fw, local);
    };
    const Options& o = host.options();
    nt.version_line = [&o] {
      return "Quellan Firewall V" + o.version + ": " + o.model + "-NT " + o.host_name;
    };
    const std::string log = host.layout().log + "/rlogger.log";
    nt.log_line = [&log](const std::string& tag, const std::string& text) {
      std::ofstream(sim_path(log), std::ios::app | std::ios::binary) << "-t " << tag << " " << text << "\r\n";
    };
    // The gateway scripts only answer here; the gateway itself is the
    // gateway simulation's.
    std::string first = command.substr(0, command.find(' '));
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (first == "startgw2.cmd" || first == "stopgw.cmd" || first == "restart") return 0;
    return nt_run_command(nt, command);
  }

  int ReadText(int fd, uint8_t* area, int count, int* err) const override {
    ssize_t n = nt_text_read(fd, reinterpret_cast<char*>(area), static_cast<size_t>(count));
    if (n < 0) *err = errno;
    return static_cast<int>(n);
  }

  int WriteText(int fd, const uint8_t* data, int count, int* err) const override {
    ssize_t n = nt_text_write(fd, reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    if (n < 0) *err = errno;
    return static_cast<int>(n);
  }
};

}  // namespace

std::unique_ptr<HostPersonality> MakeWindowsNtPersonality() {
  return std::make_unique<WindowsNtPersonality>();
}

}  // namespace qmsim
