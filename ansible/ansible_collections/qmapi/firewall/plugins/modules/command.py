#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: command
short_description: Run a command on a firewall
description:
  - Runs C(cmd) through the firewall's command interpreter and returns its exit status and what it printed.
  - Fails when the exit status is not 0.
  - Reported as changed whenever it runs; C(creates) and C(removes) skip it as C(ansible.builtin.command)
    does.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: partial
    description: The command is skipped; C(creates) and C(removes) are still checked.
options:
  cmd:
    description:
      - The command line, as the firewall's interpreter reads it (C(/bin/sh) on Unix, the command
        interpreter on NT).
    type: str
    required: true
  creates:
    description:
      - A path on the firewall; when it exists, the command is not run.
    type: str
  removes:
    description:
      - A path on the firewall; when it does not exist, the command is not run.
    type: str
'''

EXAMPLES = r'''
- name: Free space of the state directory
  qmapi.firewall.command:
    cmd: df -k /fw/state
  register: space

- name: Unpack the bundle once
  qmapi.firewall.command:
    cmd: tar -xf /tmp/bundle.tar -C /fw/state
    creates: /fw/state/bundle.done
'''

RETURN = r'''
cmd:
  description: The command line.
  returned: always
  type: str
  sample: df -k /fw/state
rc:
  description: The command's exit status.
  returned: when it ran
  type: int
  sample: 0
stdout:
  description: What the command printed, standard output and error together.
  returned: when it ran
  type: str
  sample: "Filesystem 1K-blocks Used Available Use% Mounted on"
stdout_lines:
  description: C(cmd)'s output as a list of lines.
  returned: when it ran
  type: list
  elements: str
  sample: ["Filesystem 1K-blocks Used Available Use% Mounted on"]
skipped:
  description: True when the command did not run (check mode).
  returned: when skipped
  type: bool
  sample: true
msg:
  description: Why the command did not run or failed.
  returned: when skipped or failed
  type: str
  sample: skipped, since /fw/state/bundle.done exists
'''

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module


def main():
    module = new_module(dict(cmd=dict(type='str', required=True), creates=dict(type='str'),
                             removes=dict(type='str')))
    p = module.params
    result = dict(changed=False, cmd=p['cmd'])
    with connected(module) as fw:
        if p['creates'] and fw.exists(p['creates']):
            module.exit_json(msg='skipped, since %s exists' % p['creates'], rc=0, stdout='', stdout_lines=[],
                             **result)
        if p['removes'] and not fw.exists(p['removes']):
            module.exit_json(msg='skipped, since %s does not exist' % p['removes'], rc=0, stdout='',
                             stdout_lines=[], **result)
        if module.check_mode:
            module.exit_json(skipped=True, msg='skipped in check mode', **result)
        done = fw.run(p['cmd'], output=True)
    result.update(changed=True, rc=done.status, stdout=done.output, stdout_lines=done.output.splitlines())
    if done.status != 0:
        result['msg'] = 'the command failed with exit status %d' % done.status
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
