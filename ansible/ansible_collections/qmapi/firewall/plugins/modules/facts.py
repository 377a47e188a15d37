#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: facts
short_description: Read a firewall's description into facts
description:
  - Connects to the firewall's management service and sets C(ansible_facts.qmapi) to its description
    and whether its gateway is up.
  - Never changes anything.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Reads only.
options: {}
'''

EXAMPLES = r'''
- name: Read the description of every firewall
  qmapi.firewall.facts:

- name: Show the versions
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} runs {{ ansible_facts.qmapi.version }}"
'''

RETURN = r'''
ansible_facts:
  description: The firewall's description.
  returned: success
  type: complex
  contains:
    qmapi:
      description: The description, under the key C(qmapi).
      type: complex
      returned: success
      contains:
        host_name:
          description: The firewall's host name.
          type: str
          returned: success
          sample: fw1
        address:
          description: The firewall's address as it gives it.
          type: str
          returned: success
          sample: 10.0.0.1
        system:
          description: The firewall's system, C(unix) or C(nt).
          type: str
          returned: success
          sample: unix
        model:
          description: The product model class.
          type: int
          returned: success
          sample: 1
        version:
          description: The firewall's version, major.minor.patch.
          type: str
          returned: success
          sample: 5.1.2
        directories:
          description: The firewall's directories.
          type: dict
          returned: success
          sample: {install: /fw, config: /fw/state, etc: /etc, log: /fw/log}
        clock_offset:
          description: The firewall's clock minus the controller's, in seconds.
          type: int
          returned: success
          sample: 0
        gateway_up:
          description: Whether the gateway runs.
          type: bool
          returned: success
          sample: true
        service_restart_allowed:
          description: Whether the firewall lets its management service be restarted.
          type: bool
          returned: success
          sample: false
'''

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module


def main():
    module = new_module({})
    with connected(module) as fw:
        info = fw.info
        facts = dict(
            host_name=info.host_name, address=info.address, system=info.system, model=info.model,
            version=info.version,
            directories=dict(install=info.install_dir, config=info.config_dir, etc=info.etc_dir,
                             log=info.log_dir),
            clock_offset=info.clock_offset, gateway_up=fw.gateway.is_up(),
            service_restart_allowed=info.service_restart_allowed)
    module.exit_json(changed=False, ansible_facts=dict(qmapi=facts))


if __name__ == '__main__':
    main()
