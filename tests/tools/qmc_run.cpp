/*
 * Provides the platform-independent parts of the harness: where a built program lives, running qmc
 * through RunProgram, and an emulated firewall whose password is also written to a file. RunOn
 * joins them by pointing qmc at a Firewall through its host and password file. A test therefore
 * builds a Firewall first, and every RunOn call then depends on that server staying alive.
 */
#include "qmc_run.h"

#include <sys/stat.h>

#include <stdexcept>

#include "common/sockets.h"
#include "common/testenv.h"

namespace qmc_test {

std::string ToolPath(const std::string& name) {
#if defined(_WIN32)
  return std::string(QMAPI_BINARY_DIR) + "/bin/" + name + ".exe";
#else
  return std::string(QMAPI_BINARY_DIR) + "/tools/" + name + "/" + name;
#endif
}

std::string QmcPath() { return ToolPath("qmc"); }

Result RunQmc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& input, int timeout_ms) {
  return RunProgram(QmcPath(), args, env, input, timeout_ms);
}

Firewall::Firewall(const std::string& password, qmsim::Options extra) {
  root_ = qmapi_test::MakeTempDir("fw");
  // The password file is a sibling of the root (root + ".pw"), so it stays outside the emulator's
  // file tree.
  password_file_ = root_ + ".pw";
  qmapi_test::WriteFile(password_file_, password + "\n");
  chmod(password_file_.c_str(), 0600);
  qmsim::Options o = std::move(extra);
  // Port 0 asks for any free port, which host() later reads back from the server; port, password
  // and root are set after the move so that `extra` cannot override them.
  o.port = 0;
  o.password = password;
  o.root = root_;
  server_ = std::make_unique<qmsim::Server>(o);
  if (server_->Start() != 0) throw std::runtime_error("emulator: " + server_->error());
}

Firewall::~Firewall() { server_->Stop(); }

std::vector<std::string> ArgsFor(const Firewall& fw, const std::vector<std::string>& more) {
  std::vector<std::string> all = {"--host", fw.host(), "--password-file", fw.password_file()};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

Result RunOn(const Firewall& fw, const std::vector<std::string>& more, const std::string& input) {
  return RunQmc(ArgsFor(fw, more), {}, input);
}

uint16_t ClosedPort() {
  // Binding port 0 gets a free loopback port, and closing the socket leaves nothing listening
  // there, so a connection to it is refused.
  int fd = qmapi_test::BindLoopback(0);
  if (fd < 0) throw std::runtime_error("no loopback socket");
  uint16_t port = qmapi_test::LocalPort(fd);
  qmapi_test::CloseSocket(fd);
  return port;
}

bool HasField(const std::string& json, const std::string& key, const std::string& value) {
  // A plain substring search with no whitespace after the colon; string values must carry their
  // quotes, e.g. key "kind" and value "\"local\"" look for "kind":"local".
  return json.find("\"" + key + "\":" + value) != std::string::npos;
}

}  // namespace qmc_test
