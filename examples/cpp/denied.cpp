// Follows a firewall's log as it grows and prints the denied connections,
// until Ctrl-C, or until --count records were printed or --seconds passed.
//
//   QMAPI_PASSWORD=... denied [--count N] [--seconds S] HOST[:PORT] [LOG-FILE]
//
// LOG-FILE defaults to the firewall's current log, "logfile" in its state
// directory or its log directory.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "example.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmlog.h"

namespace {

struct Follow {
  long limit = 0;  // 0: no limit
  std::atomic<long> printed{0};
};

// Runs on the reader's monitor thread for each new record that the filter
// lets through, and owns the record.
bool PrintRecord(FirewallEvent* event, void* context) {
  auto* follow = static_cast<Follow*>(context);
  if (follow->limit > 0 && follow->printed >= follow->limit) {
    delete event;
    return true;
  }
  char when[32];
  struct tm tm;
  time_t t = event->m_Time.time;
  localtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string who = event->m_Component;
  if (event->m_ProcessId != 0) who += "[" + std::to_string(event->m_ProcessId) + "]";
  std::string text = event->m_Text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::printf("%s %s %s: %s\n", when, event->m_System.c_str(), who.c_str(), text.c_str());
  std::fflush(stdout);
  ++follow->printed;
  delete event;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  example::ProgramName() = "denied";
  example::Arguments args;
  example::Target target;
  long count = 0, seconds = 0;  // 0: no limit
  if (!example::ParseArguments(argc, argv, {"--count", "--seconds"}, args) ||
      args.operands.empty() || args.operands.size() > 2 ||
      !example::ParseTarget(args.operands[0], target) ||
      (args.options.count("--count") && !example::ParseNumber(args.Option("--count"), 1, 1000000, count)) ||
      (args.options.count("--seconds") &&
       !example::ParseNumber(args.Option("--seconds"), 1, 86400 * 365, seconds))) {
    std::fprintf(stderr,
                 "usage: denied [--password-file FILE] [--count N] [--seconds S] HOST[:PORT] [LOG-FILE]\n"
                 "The password comes from the file or from QMAPI_PASSWORD.\n");
    return example::kUsage;
  }
  std::string password;
  if (int status = example::ReadPassword(args, password)) return status;

  // The signals that end the program are blocked before the library starts
  // its threads, so that only sigtimedwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FirewallAdmin admin;
  int status = example::Connect(admin, target, password);
  example::Wipe(password);
  if (status != example::kOk) return status;

  try {
    std::string path = args.operands.size() > 1 ? args.operands[1] : "";
    if (path.empty()) {
      // Most firewalls keep the log in the state directory; some in a log
      // directory of their own, which their description names third.
      FirewallSystemInfo info;
      admin.GetFirewallInfo(info);
      path = info.m_ConfigDir + "/logfile";
      if (!info.m_Path3.empty() && !admin.FExists(path)) path = info.m_Path3 + "/logfile";
    }
    FirewallLog log(admin);
    if (!log.Open(path)) return example::RequestFailed(admin, "cannot open the log " + path);

    // The filter's text patterns match anywhere in a record's text,
    // whatever the case.
    FirewallEventFilter filter;
    filter.AddTextPattern("denied");
    std::list<FirewallEventFilter*>::iterator handle;
    if (!log.AddFilter(filter, handle)) return example::RequestFailed(admin, "cannot filter the log");

    Follow follow;
    follow.limit = count;
    if (!log.SetEventHandler(PrintRecord, &follow)) {
      return example::RequestFailed(admin, "cannot follow the log " + path);
    }
    std::fprintf(stderr, "following %s on %s\n", path.c_str(), target.Where().c_str());

    time_t deadline = seconds > 0 ? std::time(nullptr) + seconds : 0;
    struct timespec tick = {0, 200 * 1000 * 1000};
    for (;;) {
      if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
      if (count > 0 && follow.printed >= count) break;
      if (deadline != 0 && std::time(nullptr) >= deadline) break;
      int state = admin.GetState();
      if (state == QMAPI::connection_lost || state == QMAPI::not_responding) {
        status = example::RequestFailed(admin, "stopped following the log");
        break;
      }
    }
    // Removing the handler stops the monitor thread before `follow` goes.
    log.SetEventHandler(nullptr, nullptr);
    log.Close();
  } catch (const QVException& e) {
    return example::ConnectionBroke(e);
  }
  admin.Disconnect();
  return status;
}
