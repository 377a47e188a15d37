#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: gateway
short_description: Start, stop, reconfigure or restart a firewall's gateway
description:
  - Controls the firewall's gateway service.
  - C(started) and C(stopped) change nothing when the gateway already is in that state; C(reconfigured)
    and C(restarted) always act and report a change.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Reports what would change without acting.
  diff_mode:
    support: none
options:
  state:
    description:
      - C(started) starts a gateway that is down.
      - C(stopped) stops a gateway that is up.
      - C(reconfigured) makes the gateway read its configuration again (and starts it when it is down).
      - C(restarted) stops the gateway when it is up and starts it again.
    type: str
    choices: [started, stopped, reconfigured, restarted]
    default: started
'''

EXAMPLES = r'''
- name: Make the gateway read the new rules
  qmapi.firewall.gateway:
    state: reconfigured

- name: Make sure the gateway runs
  qmapi.firewall.gateway:
    state: started
'''

RETURN = r'''
up:
  description: Whether the gateway runs afterwards (what it would be in check mode).
  returned: success
  type: bool
  sample: true
was_up:
  description: Whether the gateway ran before.
  returned: success
  type: bool
  sample: false
'''

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module


def main():
    module = new_module(dict(state=dict(type='str', default='started',
                                        choices=['started', 'stopped', 'reconfigured', 'restarted'])))
    want = module.params['state']
    with connected(module) as fw:
        was_up = fw.gateway.is_up()
        changed = want in ('reconfigured', 'restarted') or was_up != (want == 'started')
        up = want != 'stopped'
        if changed and not module.check_mode:
            if want == 'started':
                fw.gateway.start()
            elif want == 'stopped':
                fw.gateway.stop()
            elif want == 'reconfigured':
                fw.gateway.reconfigure()
            else:
                if was_up:
                    fw.gateway.stop()
                fw.gateway.start()
            up = fw.gateway.is_up()
            if up != (want != 'stopped'):
                module.fail_json(msg='the gateway is %s after %s' % ('up' if up else 'down', want),
                                 up=up, was_up=was_up)
    module.exit_json(changed=changed, up=up, was_up=was_up)


if __name__ == '__main__':
    main()
