// The cached gateway probe.  Kept apart from the connection cycle so that a
// program that never asks about the gateway does not pull in the
// gateway-control code.
#include <cerrno>

#include "api/admin_internal.h"
#include "qmapi/qmadmin.h"
#include "support/platform/clock.h"

bool FirewallAdmin::IsGatewayUp(bool useCache) {
  if (admin_internal::shared_load(m_State) != QMAPI::connected) {
    errno = ENOTCONN;
    return false;
  }
  long now = static_cast<long>(plat_now());
  if (useCache && now < m_GatewayCheckDue) return m_bGatewayUp;
  m_GatewayCheckDue = now + m_PollInterval;
  m_bGatewayUp = GwControlConnect();
  if (m_bGatewayUp) GwControlDisconnect();
  return m_bGatewayUp;
}
