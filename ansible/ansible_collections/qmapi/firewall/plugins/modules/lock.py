#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: lock
short_description: Take or release a firewall's configuration lock
description:
  - The configuration lock keeps two administrators from changing a firewall at the same time. It names a
    host and a process; the programs that use the qmapi library honour it.
  - The lock taken by this module names the controller and the C(ansible-playbook) process, so that all the
    tasks of one run hold the same lock, other runs and other programs see it held, and a lock left behind
    by a run that has ended reads as stale on this controller.
  - Fails with the holder's host and process id when someone else holds the lock.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Reports what would change without touching the lock.
  diff_mode:
    support: none
options:
  state:
    description:
      - C(present) takes the lock (nothing changes when this run holds it already).
      - C(absent) releases this run's lock (nothing changes when the lock is free).
    type: str
    choices: [present, absent]
    default: present
  break_stale:
    description:
      - Take over (C(present)) or remove (C(absent)) a lock whose holder is gone, that is a process of this
        controller that has ended. A holder on another host is never taken for gone.
    type: bool
    default: false
  holder_pid:
    description:
      - The process the lock names. The action plugin sets the C(ansible-playbook) process; without it the
        module's own process, which ends with the task.
    type: int
'''

EXAMPLES = r'''
- name: Change the rules under the lock
  block:
    - name: Take the lock
      qmapi.firewall.lock:
        state: present
        break_stale: true
    - name: Push the rules
      qmapi.firewall.copy:
        src: rules.conf
        dest: /fw/state/rules.conf
  always:
    - name: Release the lock
      qmapi.firewall.lock:
        state: absent
'''

RETURN = r'''
holder:
  description: Who holds the lock afterwards (what it would be in check mode), or null when it is free.
  returned: success
  type: dict
  sample: {host: admin1, pid: '4242', ours: true, stale: false}
previous_holder:
  description: Who held the lock before, or null.
  returned: always
  type: dict
  sample: {host: admin1, pid: '4100', ours: false, stale: true}
'''

import os
import time

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import (
    connected, controller_host, join, new_module, process_alive)

LOCK_FILE = 'lockfile.pk'


def read_holder(fw, path, me, pid):
    """The holder the lock file names, or None; the file's line is
    "host pid connect-time"."""
    if not fw.exists(path):
        return None
    with fw.open(path, 'r') as f:
        words = f.readline().split()
    if not words:
        return None
    holder = dict(host=words[0], pid=words[1] if len(words) > 1 else '')
    number = int(holder['pid']) if holder['pid'].isdigit() else 0
    local = holder['host'] == me
    holder['ours'] = local and number == pid
    holder['stale'] = local and not process_alive(number)
    return holder


def main():
    module = new_module(dict(state=dict(type='str', default='present', choices=['present', 'absent']),
                             break_stale=dict(type='bool', default=False),
                             holder_pid=dict(type='int')))
    p = module.params
    me, pid = controller_host(), p['holder_pid'] or os.getpid()
    result = dict(changed=False, previous_holder=None)
    with connected(module) as fw:
        path = join(fw, fw.info.config_dir, LOCK_FILE)
        before = read_holder(fw, path, me, pid)
        result['previous_holder'] = before
        if before is not None and not before['ours']:
            if not before['stale']:
                module.fail_json(msg='configuration lock held by host %s pid %s' % (before['host'], before['pid']),
                                 error_kind='lock_held', **result)
            if not p['break_stale']:
                module.fail_json(msg='configuration lock held by host %s pid %s, a process of this controller that '
                                     'has ended; break_stale: true breaks it' % (before['host'], before['pid']),
                                 error_kind='lock_held', **result)
        if p['state'] == 'present':
            ours = dict(host=me, pid=str(pid), ours=True, stale=False)
            result['holder'] = ours
            if before is None or not before['ours']:
                result['changed'] = True
                if not module.check_mode:
                    with fw.open(path, 'w') as f:
                        f.write('%s %d %d' % (me, pid, int(time.time())))
                    # Two writers at once: the later write wins, and the other must not go on.
                    after = read_holder(fw, path, me, pid)
                    if after is None or not after['ours']:
                        module.fail_json(msg='configuration lock taken meanwhile by host %s pid %s' % (
                            (after or {}).get('host'), (after or {}).get('pid')), error_kind='lock_held', **result)
        else:
            result['holder'] = None
            if before is not None:
                result['changed'] = True
                if not module.check_mode:
                    fw.remove(path)
                    if fw.exists(path):
                        module.fail_json(msg='cannot remove the lock file %s' % path, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
