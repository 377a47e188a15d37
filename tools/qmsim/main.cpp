// qmsim: runs the firewall emulator until interrupted.
//
//   qmsim --root DIR [--port N] [--listen ADDR] [--password-file FILE]
//         [--hostname NAME] [--address ADDR] [--model NAME]
//         [--firmware VERSION] [--command-timeout SECONDS]
//         [--log-rate RECORDS-PER-SECOND] [--scenario NAME[=N]]...
//         [--negotiate SELECTOR] [--host-view] [--latency MS] [--bandwidth MBIT]
//
// --listen takes an address in numbers of either family: 127.0.0.1 (the
// default), ::1, or another of this machine's.
//
// --latency and --bandwidth emulate a distant firewall: every reply comes
// MS milliseconds of round trip later (each connection on its own, so that
// parallel connections overlap as on a real link), and all connections
// together carry at most MBIT megabits a second in each direction.
//
// Commands run in a private view whose "/" is the root (a user and mount
// namespace made by bwrap), so that they see the files the file requests
// see, by the same paths.  Where this machine does not allow it, qmsim says
// so at start-up and commands see this machine's files; --host-view asks
// for that from the start.
//
// --negotiate makes the server ask for key negotiation and name the cipher
// by its selector character: D (DES), R (RC2/40), or another byte (the
// default cipher; 3 and d are refused by the client).
//
// The password is read from the file given with --password-file (its first
// line) or from the environment variable QMSIM_PASSWORD; never from the
// command line, where other users of the machine could read it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmsim.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: qmsim --root DIR [--port N] [--listen ADDR] [--password-file FILE]\n"
               "             [--hostname NAME] [--address ADDR] [--model NAME]\n"
               "             [--firmware VERSION] [--command-timeout SECONDS]\n"
               "             [--system unix|nt] [--clock-skew SECONDS]\n"
               "             [--log-rate RECORDS-PER-SECOND] [--scenario NAME[=N]]...\n"
               "             [--negotiate D|R|3|d] [--host-view]\n"
               "             [--latency MS] [--bandwidth MBIT]\n"
               "The password comes from --password-file or QMSIM_PASSWORD.\n"
               "Scenarios: close-on-accept, silence[=SECONDS], challenge-length=N,\n"
               "  bad-challenge-digest, refuse, bad-reply-echo, bad-reply-digest,\n"
               "  stat-16-bytes, drop-after=N, silent-after=N, negotiation-cut=N,\n"
               "  max-block=N, max-connections=N\n");
}

bool ApplyScenario(const std::string& spec, qmsim::Scenario& s) {
  std::string name = spec, value;
  size_t eq = spec.find('=');
  if (eq != std::string::npos) {
    name = spec.substr(0, eq);
    value = spec.substr(eq + 1);
  }
  int n = value.empty() ? 0 : std::atoi(value.c_str());
  if (name == "close-on-accept") s.close_on_accept = true;
  else if (name == "silence") {
    s.silence = true;
    s.silence_ms = n * 1000;
  }
  else if (name == "challenge-length" && !value.empty()) s.challenge_length = n;
  else if (name == "bad-challenge-digest") s.bad_challenge_digest = true;
  else if (name == "refuse") s.refuse = true;
  else if (name == "bad-reply-echo") s.bad_reply_echo = true;
  else if (name == "bad-reply-digest") s.bad_reply_digest = true;
  else if (name == "stat-16-bytes") s.stat_16_bytes = true;
  else if (name == "drop-after" && n > 0) s.drop_after_requests = n;
  else if (name == "silent-after" && n > 0) s.silent_after_requests = n;
  else if (name == "negotiation-cut" && n > 0) s.negotiation_cut = n;
  else if (name == "max-block" && n > 0) s.max_block = n;
  else if (name == "max-connections" && n > 0) s.max_connections = n;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qmsim::Options options;
  options.command_view = qmsim::CommandView::RootAsSlash;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--root") options.root = next();
    else if (arg == "--port") options.port = static_cast<uint16_t>(std::atoi(next().c_str()));
    else if (arg == "--listen") options.listen_address = next();
    else if (arg == "--password-file") password_file = next();
    else if (arg == "--hostname") options.host_name = next();
    else if (arg == "--address") options.host_address = next();
    else if (arg == "--model") options.model = next();
    else if (arg == "--firmware") options.version = next();
    else if (arg == "--command-timeout") options.command_timeout_ms = std::atoi(next().c_str()) * 1000;
    else if (arg == "--log-rate") options.log_rate = std::atof(next().c_str());
    else if (arg == "--host-view") options.command_view = qmsim::CommandView::Host;
    else if (arg == "--latency" || arg == "--bandwidth") {
      std::string text = next();
      char* end = nullptr;
      double value = std::strtod(text.c_str(), &end);
      // At most a minute of round trip and 100 Gbit/s: beyond either the
      // number is a typing error, not a link.
      bool latency = arg == "--latency";
      if (text.empty() || *end != '\0' || !(value >= 0) || value > (latency ? 60000 : 100000)) {
        std::fprintf(stderr, "qmsim: %s wants a number from 0 to %s\n", arg.c_str(),
                     latency ? "60000 (milliseconds)" : "100000 (Mbit/s)");
        return 2;
      }
      if (latency)
        options.link.latency_ms = static_cast<int>(value);
      else
        options.link.bandwidth_mbit = value;
    }
    else if (arg == "--clock-skew") options.clock_skew = std::atol(next().c_str());
    else if (arg == "--system") {
      std::string system = next();
      if (system == "unix") {
        options.personality = qmsim::Personality::Unix;
      } else if (system == "nt") {
        options.personality = qmsim::Personality::WindowsNT;
      } else {
        Usage();
        return 2;
      }
    }
    else if (arg == "--negotiate") {
      std::string selector = next();
      if (selector.size() != 1) {
        Usage();
        return 2;
      }
      options.negotiate = selector[0];
    } else if (arg == "--scenario") {
      if (!ApplyScenario(next(), options.scenario)) {
        Usage();
        return 2;
      }
    } else {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (options.root.empty()) {
    Usage();
    return 2;
  }
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    if (!in || !std::getline(in, options.password)) {
      std::fprintf(stderr, "qmsim: cannot read the password from %s\n", password_file.c_str());
      return 1;
    }
  } else if (const char* env = std::getenv("QMSIM_PASSWORD")) {
    options.password = env;
  } else {
    std::fprintf(stderr, "qmsim: no password: use --password-file or QMSIM_PASSWORD\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(options.root, ec);

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qmsim::Server server(options);
  if (server.Start() != 0) {
    std::fprintf(stderr, "qmsim: %s\n", server.error().c_str());
    return 1;
  }
  const qmsim::Layout& l = server.layout();
  if (!server.view_note().empty()) std::fprintf(stderr, "qmsim: %s\n", server.view_note().c_str());
  if (server.root_is_slash()) std::printf("commands see the root as /\n");
  std::printf("qmsim listening on %s port %u\n", options.listen_address.c_str(), server.port());
  std::printf("gateway control on port %u\n", server.control_port());
  if (options.link.latency_ms > 0 || options.link.bandwidth_mbit > 0)
    std::printf("link %d ms round trip, %g Mbit/s (0: no limit)\n", options.link.latency_ms,
                options.link.bandwidth_mbit);
  std::printf("root %s\ninstall %s\nstate %s\nlog %s\n", l.root.c_str(), l.install.c_str(),
              l.state.c_str(), l.log.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
