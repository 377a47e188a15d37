# -*- coding: utf-8 -*-
"""The connection options every module of the collection shares."""


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  host:
    description:
      - The firewall's address or host name.
      - The action plugin fills it from the inventory's C(ansible_host), else C(inventory_hostname).
    type: str
  port:
    description:
      - The firewall's management port.
      - The action plugin fills it from the C(qmapi_port) variable when it is set.
    type: int
    default: 418
  password:
    description:
      - The management password.
      - The action plugin fills it from the C(qmapi_password) variable (for instance from a vault);
        without it the module reads the C(QMAPI_PASSWORD) environment variable of the controller.
      - It never appears in the output, the logs or C(-vvv).
    type: str
  timeout:
    description:
      - Seconds to wait for the firewall, connecting and at each request; a firewall silent for longer
        fails as not responding.
      - The action plugin fills it from the C(qmapi_timeout) variable when it is set.
    type: int
    default: 30
  jump:
    description:
      - Reach the firewall through the controller's C(ssh) with these jump hosts, in order, each
        C([user@]host[:port]) (as C(ssh -J)); every connection to the firewall goes through the tunnel.
      - The management protocol's own protection (DES or 40-bit RC2) is weak; use a jump host for a
        firewall reached across networks that others run.
      - The action plugin fills it from the C(qmapi_jump) variable when it is set.
      - Excludes I(proxy_command).
    type: list
    elements: str
  proxy_command:
    description:
      - Reach the firewall through this command, run by C(/bin/sh) on the controller for each
        connection, with C(%h) the host, C(%p) the port and C(%%) a C(%), as OpenSSH's ProxyCommand.
      - The action plugin fills it from the C(qmapi_proxy_command) variable when it is set.
      - Excludes I(jump).
    type: str
requirements:
  - The C(qmapi) Python package, importable by the Python that runs the module on the controller
    (see the collection's README for C(ansible_python_interpreter)).
notes:
  - 'The modules run on the controller; use them with C(connection: local), one fork per firewall.'
  - C(module_defaults) with the group C(group/qmapi.firewall.all) sets the connection options once.
'''
