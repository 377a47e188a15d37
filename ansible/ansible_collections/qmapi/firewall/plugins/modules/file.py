#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: file
short_description: Manage files and directories on a firewall
description:
  - Makes sure that C(path) on the firewall is a file, a directory, or absent, or updates a file's time.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Reports what would change without changing it.
  diff_mode:
    support: full
    description: The path's state before and after.
options:
  path:
    description:
      - The path on the firewall.
    type: str
    required: true
    aliases: [dest, name]
  state:
    description:
      - C(file) checks that a regular file is there and fails otherwise (it creates nothing).
      - C(absent) removes a file or an empty directory; a path that is not there is left as it is.
      - C(directory) creates the directory and missing parents, and returns what an existing one holds.
      - C(touch) creates an empty file or sets its time to now; always reported as changed.
    type: str
    choices: [file, absent, directory, touch]
    default: file
  recurse:
    description:
      - With C(state=absent), also removes a directory that is not empty, with its contents.
    type: bool
    default: false
'''

EXAMPLES = r'''
- name: A directory for incoming files
  qmapi.firewall.file:
    path: /fw/state/incoming
    state: directory

- name: Remove it with its contents
  qmapi.firewall.file:
    path: /fw/state/incoming
    state: absent
    recurse: true

- name: Fail unless the rules file is there
  qmapi.firewall.file:
    path: /fw/state/rules.conf
'''

RETURN = r'''
path:
  description: The path on the firewall.
  returned: always
  type: str
  sample: /fw/state/incoming
state:
  description: The path's state afterwards (what it would be in check mode).
  returned: success
  type: str
  sample: directory
entries:
  description: With C(state=directory), what the directory holds, so that a playbook can fetch it file by file.
  returned: when C(state=directory) and the directory exists
  type: list
  elements: dict
  contains:
    name:
      description: The entry's name in the directory.
      type: str
      sample: rules.conf
    path:
      description: The entry's path on the firewall.
      type: str
      sample: /fw/state/rules.conf
    state:
      description: C(file) or C(directory).
      type: str
      sample: file
    size:
      description: The size in bytes.
      type: int
      sample: 1024
'''

import stat

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, join, new_module, stat_or_none


def kind(st):
    if st is None:
        return 'absent'
    return 'directory' if stat.S_ISDIR(st.st_mode) else 'file'


def main():
    module = new_module(dict(path=dict(type='str', required=True, aliases=['dest', 'name']),
                             state=dict(type='str', default='file',
                                        choices=['file', 'absent', 'directory', 'touch']),
                             recurse=dict(type='bool', default=False)))
    p = module.params
    path, want = p['path'], p['state']
    result = dict(changed=False, path=path)
    with connected(module) as fw:
        before = kind(stat_or_none(fw, path))
        after = before
        if want == 'file':
            if before != 'file':
                module.fail_json(msg='file missing on the firewall: %s' % path if before == 'absent'
                                 else '%s is a directory, not a file' % path, error_kind='missing', **result)
        elif want == 'directory':
            if before == 'file':
                module.fail_json(msg='%s is a file, not a directory' % path, **result)
            after = 'directory'
            if before == 'absent' and not module.check_mode:
                fw.mkdir(path, parents=True)
            if before == 'directory':
                result['entries'] = []
                for name in sorted(fw.listdir(path)):
                    entry = stat_or_none(fw, join(fw, path, name))
                    if entry is not None:
                        result['entries'].append(dict(name=name, path=join(fw, path, name), state=kind(entry),
                                                      size=entry.st_size))
        elif want == 'absent':
            after = 'absent'
            if before == 'directory' and not p['recurse'] and fw.listdir(path):
                module.fail_json(msg='directory %s is not empty; recurse: true removes it with its contents' % path,
                                 **result)
            if before != 'absent' and not module.check_mode:
                if before == 'directory':
                    fw.rmdir(path, recursive=p['recurse'])
                else:
                    fw.remove(path)
                if fw.exists(path):
                    module.fail_json(msg='%s is still there after removing it' % path, **result)
        else:
            if before == 'directory':
                module.fail_json(msg='%s is a directory; touch works on files' % path, **result)
            after = 'file'
            result['changed'] = True
            if not module.check_mode:
                fw.touch(path)
    result['changed'] = result['changed'] or before != after
    result['state'] = after
    if module._diff and before != after:
        result['diff'] = dict(before=dict(path=path, state=before), after=dict(path=path, state=after))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
