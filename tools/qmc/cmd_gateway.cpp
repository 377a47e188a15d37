// gateway and host: the gateway, its connections, and the firewall host.
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "command.h"
#include "session.h"

namespace {

// Writes human text only when neither --quiet nor JSON output is on, so in JSON mode the commands'
// text lines are dropped and emit_action speaks instead.
void say(Session& s, const std::string& text) {
  if (!s.globals().quiet && !s.out().json()) s.out().line(text);
}

// The JSON counterpart of say: in JSON mode it emits one object such as
// {"action":"stop","up":false}, otherwise nothing, so each action command prints at most one of
// the two forms.
void emit_action(Session& s, const char* action, const char* key, Json value) {
  if (s.out().json()) s.out().emit(Json::object().set("action", action).set(key, std::move(value)));
}

// Reports the gateway's state and succeeds whether it is up or down; the exit status does not tell
// the two apart.
int run_status(Session& s, const Parsed&) {
  bool up = s.admin().IsGatewayUp(false);
  if (s.out().json()) s.out().emit(Json::object().set("gateway", up ? "up" : "down").set("up", up));
  else s.out().line(up ? "gateway is up" : "gateway is down");
  return kExitOk;
}

int run_start(Session& s, const Parsed&) {
  // The success output comes only after the remote call reports success; on failure the command
  // returns remote_fail's status and prints nothing else.
  if (!s.admin().GatewayStart()) return s.remote_fail("the gateway did not come up");
  emit_action(s, "start", "up", true);
  say(s, "gateway is up");
  return kExitOk;
}

int run_stop(Session& s, const Parsed&) {
  if (!s.admin().GatewayStop()) return s.remote_fail("the gateway did not stop");
  emit_action(s, "stop", "up", false);
  say(s, "gateway stopped");
  return kExitOk;
}

int run_reconfigure(Session& s, const Parsed&) {
  if (!s.admin().GatewayReconfigure()) return s.remote_fail("the gateway did not take the new configuration");
  emit_action(s, "reconfigure", "ok", true);
  say(s, "gateway reconfigured");
  return kExitOk;
}

// The connections, owned; prints the failure and returns false.  An empty
// listing comes back as false with errno 0.
bool list_connections(Session& s, std::list<std::unique_ptr<FirewallConnection>>& out,
                      int& status) {
  std::list<FirewallConnection*> raw;
  // errno is cleared first so that a value left by an earlier call cannot make an empty listing
  // look like a failure.
  errno = 0;
  bool ok = s.admin().EnumConnections(raw);
  // Saved at once, because the IsGatewayUp call below may change errno.
  const int err = errno;
  // The entries are adopted into unique_ptrs before the result is looked at, so whatever was
  // listed is freed on every path, including failure.
  for (auto* c : raw) out.emplace_back(c);
  // A false return with errno still 0 is the empty listing, and it counts as success with an empty
  // list.
  if (ok || err == 0) return true;
  // On a real failure, a stopped gateway gets its own message with errno 0 rather than the
  // listing's error.
  if (!s.admin().IsGatewayUp(false)) {
    status = s.fail(kExitRemote, "the gateway is not running", 0);
    return false;
  }
  // Puts back the listing's errno, which IsGatewayUp may have overwritten, before remote_fail
  // reports the failure.
  errno = err;
  status = s.remote_fail("cannot list the gateway's connections");
  return false;
}

int run_connections(Session& s, const Parsed&) {
  std::list<std::unique_ptr<FirewallConnection>> list;
  int status = kExitOk;
  if (!list_connections(s, list, status)) return status;
  if (s.out().json()) {
    Json array = Json::array();
    for (const auto& c : list) {
      // RemoteTimeToLocalTime converts a copy in place; m_StartTime keeps the firewall's raw
      // value, so JSON carries both the raw start_time and the converted started.
      long started = c->m_StartTime;
      s.admin().RemoteTimeToLocalTime(started);
      array.push(Json::object()
                     .set("id", c->m_Id)
                     .set("service", c->m_Service)
                     .set("field2", c->m_Field2)
                     .set("field3", c->m_Field3)
                     .set("start_time", c->m_StartTime)
                     .set("started", iso_time(started))
                     .set("duration", c->m_Duration));
    }
    s.out().emit(array);
    return kExitOk;
  }
  // Only text mode reports an empty list in words; JSON mode above emits an empty array instead.
  if (list.empty()) {
    say(s, "no connections");
    return kExitOk;
  }
  // The FROM and TO columns show m_Field2 and m_Field3.
  Table table({"ID", "SERVICE", "FROM", "TO", "STARTED", "DURATION"});
  for (const auto& c : list) {
    long started = c->m_StartTime;
    s.admin().RemoteTimeToLocalTime(started);
    table.row({std::to_string(c->m_Id), c->m_Service, c->m_Field2, c->m_Field3,
               local_time_text(started), human_duration(c->m_Duration)});
  }
  table.print(s.out());
  return kExitOk;
}

std::string check_id(const Parsed& p) {
  const std::string& a = p.args[0];
  char* end = nullptr;
  errno = 0;
  // strtoul alone would accept a leading minus (wrapping it to a huge number), trailing text and
  // an empty string, so each is refused below.
  unsigned long id = strtoul(a.c_str(), &end, 10);
  // Examples: "17" passes, while "", "17x", "-1", "0" and a value too large for unsigned long
  // (errno ERANGE) are refused. An empty return means the operand is accepted.
  if (a.empty() || *end || a[0] == '-' || errno || id == 0) {
    return "\"" + a + "\" is not a connection number (see 'qmc gateway connections')";
  }
  return "";
}

int run_kill(Session& s, const Parsed& p) {
  // Unchecked here because check_id is this command's validator, so the operand is already a
  // positive decimal number.
  unsigned long id = strtoul(p.args[0].c_str(), nullptr, 10);
  std::list<std::unique_ptr<FirewallConnection>> list;
  int status = kExitOk;
  // The ID is looked up in a fresh listing, so an ID from an older listing whose connection has
  // ended gets "no connection".
  if (!list_connections(s, list, status)) return status;
  for (auto& c : list) {
    if (c->m_Id != id) continue;
    if (!c->Kill()) {
      // EACCES from Kill marks a connection whose service cannot be killed, reported by service
      // name with errno 0; any other failure goes through remote_fail.
      if (errno == EACCES) {
        return s.fail(kExitRemote,
                      "connection " + p.args[0] + " carries the " + c->m_Service +
                          " service, which cannot be killed",
                      0);
      }
      return s.remote_fail("cannot kill connection " + p.args[0]);
    }
    emit_action(s, "kill", "id", id);
    say(s, "killed connection " + p.args[0] + " (" + c->m_Service + ")");
    return kExitOk;
  }
  return s.fail(kExitRemote, "no connection " + p.args[0], 0);
}

// host ------------------------------------------------------------------

int host_action(Session& s, bool allowed, const char* refusal, bool (FirewallAdmin::*act)(),
                const char* action, const char* done) {
  // The permission flag from the firewall's description is checked before any remote call, so a
  // refused action never reaches the firewall.
  if (!allowed) return s.fail(kExitRemote, refusal, 0);
  // act is a FirewallAdmin member function with no arguments returning success, called on the
  // session's admin object; the action word also names the JSON action and the failure text, e.g.
  // "cannot reboot".
  if (!(s.admin().*act)()) return s.remote_fail(std::string("cannot ") + action);
  emit_action(s, action, "ok", true);
  say(s, done);
  return kExitOk;
}

int run_shutdown(Session& s, const Parsed&) {
  return host_action(s, s.info().m_bHaltAllowed,
                     "this firewall does not allow halting (appliance models only)",
                     &FirewallAdmin::SystemShutdown, "shutdown", "the firewall is halting");
}

int run_reboot(Session& s, const Parsed&) {
  return host_action(s, s.info().m_bRebootAllowed,
                     "this firewall does not allow rebooting (appliance models only)",
                     &FirewallAdmin::SystemReboot, "reboot", "the firewall is rebooting");
}

int run_restart(Session& s, const Parsed&) {
  return host_action(s, s.info().m_bServiceRestart,
                     "this firewall's management service cannot be restarted remotely",
                     &FirewallAdmin::ServiceRestart, "restart-service",
                     "the management service is restarting; connect again in a moment");
}

// The destructive test for stop, shutdown and reboot, so those three count as destructive whatever
// their arguments.
bool always(const Parsed&) { return true; }
std::string describe_stop(const Parsed&) { return "stop the gateway (all its connections end)"; }
std::string describe_shutdown(const Parsed&) { return "halt the firewall host"; }
std::string describe_reboot(const Parsed&) { return "reboot the firewall host"; }

// Each entry that sets destructive also gives describe, whose text names what is about to happen;
// the other entries set neither. "gateway kill" takes exactly one operand, checked by check_id.
const CommandRegistrar registrar({
    {.name = "gateway status",
     .summary = "Tell whether the gateway is up",
     .details = "Example:\n  qmc -H fw1 gateway status\n",
     .run = run_status},
    {.name = "gateway start",
     .summary = "Start the gateway and wait (up to 10 s) until it answers",
     .details = "Example:\n  qmc -H fw1 gateway start\n",
     .run = run_start},
    {.name = "gateway stop",
     .summary = "Stop the gateway (asks first)",
     .details = "Example:\n  qmc -H fw1 --yes gateway stop\n",
     .destructive = always,
     .describe = describe_stop,
     .run = run_stop},
    {.name = "gateway reconfigure",
     .summary = "Make the gateway reread its configuration",
     .details = "Example:\n  qmc -H fw1 gateway reconfigure\n",
     .run = run_reconfigure},
    {.name = "gateway connections",
     .summary = "List the connections passing through the gateway",
     .details = "Example:\n  qmc -H fw1 gateway connections\n",
     .run = run_connections},
    {.name = "gateway kill",
     .operands = "ID",
     .summary = "Kill one connection of the gateway",
     .details = "Example:\n  qmc -H fw1 gateway kill 17\n",
     .min_args = 1,
     .max_args = 1,
     .validate = check_id,
     .run = run_kill},
    {.name = "host shutdown",
     .summary = "Halt the firewall host (asks first; appliance models only)",
     .details = "Example:\n  qmc -H fw1 host shutdown\n",
     .destructive = always,
     .describe = describe_shutdown,
     .run = run_shutdown},
    {.name = "host reboot",
     .summary = "Reboot the firewall host (asks first; appliance models only)",
     .details = "Example:\n  qmc -H fw1 host reboot\n",
     .destructive = always,
     .describe = describe_reboot,
     .run = run_reboot},
    {.name = "host restart-service",
     .summary = "Restart the firewall's management service",
     .details = "The connection ends; connect again once the service is back.\n"
                "\nExample:\n  qmc -H fw1 host restart-service\n",
     .run = run_restart},
});

}  // namespace
