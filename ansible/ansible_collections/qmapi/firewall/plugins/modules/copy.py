#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: copy
short_description: Copy a file or a text to a firewall
description:
  - Writes a controller file (C(src)) or a text (C(content)) to C(dest) on the firewall. The new file
    replaces the old one in one step; a failure leaves the old file as it was.
  - Changed only when the content differs (sizes are compared first, then the contents).
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Compares without writing.
  diff_mode:
    support: full
    description: A text diff for text files below 64 KiB; binary or larger files are named only.
options:
  src:
    description:
      - A file on the controller, found like C(ansible.builtin.copy) finds it (relative paths look in
        the role's or the playbook's C(files/) directory).
      - Exactly one of C(src) and C(content) is required.
    type: path
  content:
    description:
      - The text to write, instead of C(src).
    type: str
  dest:
    description:
      - The path on the firewall. When it names an existing directory, the file goes into it under
        the base name of C(src).
    type: str
    required: true
  backup:
    description:
      - Keep the old file beside the new one, as C(DEST.YYYYMMDD-HHMMSS~), when the content changes.
    type: bool
    default: false
  mode:
    description:
      - The permission bits, as an octal string such as C('0640'), on Unix firewalls. NT firewalls have
        none; there the option is ignored with a warning.
    type: str
'''

EXAMPLES = r'''
- name: Push the rules file
  qmapi.firewall.copy:
    src: rules.conf
    dest: /fw/state/rules.conf
    backup: true
    mode: '0640'

- name: Write a short file
  qmapi.firewall.copy:
    content: "maintenance window 02:00-03:00\n"
    dest: /fw/state/motd
'''

RETURN = r'''
dest:
  description: The path written on the firewall.
  returned: success
  type: str
  sample: /fw/state/rules.conf
checksum:
  description: SHA-1 of the new content.
  returned: success
  type: str
  sample: 2aae6c35c94fcfb415dbe95f408b9ce91ee846ed
size:
  description: Size of the new content in bytes.
  returned: success
  type: int
  sample: 1024
backup_file:
  description: The copy of the old file, when C(backup) kept one.
  returned: changed and backup kept one
  type: str
  sample: /fw/state/rules.conf.20261213-081500~
'''

import hashlib
import os
import shlex
import stat
import tempfile
import time

from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import (
    connected, join, new_module, stat_or_none)

DIFF_LIMIT = 64 * 1024


def as_text(data):
    """The bytes as text for a diff, or None when they look binary."""
    if b'\0' in data:
        return None
    try:
        return data.decode('utf-8')
    except UnicodeDecodeError:
        return None


def make_diff(dest, old, new):
    diff = dict(before_header=dest, after_header=dest)
    if old is not None and len(old) > DIFF_LIMIT:
        diff['dst_larger'] = DIFF_LIMIT
    if len(new) > DIFF_LIMIT:
        diff['src_larger'] = DIFF_LIMIT
    if 'dst_larger' in diff or 'src_larger' in diff:
        return diff
    before = '' if old is None else as_text(old)
    after = as_text(new)
    if before is None:
        diff['dst_binary'] = 1
    if after is None:
        diff['src_binary'] = 1
    if before is not None and after is not None:
        diff.update(before=before, after=after)
    return diff


def read_remote(fw, path, scratch):
    local = os.path.join(scratch, 'old')
    fw.pull(path, local)
    with open(local, 'rb') as f:
        return f.read()


def main():
    module = new_module(
        dict(src=dict(type='path'), content=dict(type='str'), dest=dict(type='str', required=True),
             backup=dict(type='bool', default=False), mode=dict(type='str')),
        mutually_exclusive=[('src', 'content')], required_one_of=[('src', 'content')])
    p = module.params
    if p['mode'] is not None:
        try:
            mode = int(p['mode'], 8)
        except ValueError:
            mode = -1
        if not 0 <= mode <= 0o7777:
            module.fail_json(msg='mode must be octal permission bits such as 0640, not %s' % p['mode'])
    if p['src'] is not None:
        try:
            with open(p['src'], 'rb') as f:
                new = f.read()
        except OSError as err:
            module.fail_json(msg='cannot read %s on the controller: %s' % (p['src'], err.strerror))
    else:
        new = to_bytes(p['content'])

    result = dict(changed=False, dest=p['dest'], size=len(new), checksum=hashlib.sha1(new).hexdigest())
    scratch = tempfile.mkdtemp(prefix='qmapi-copy-', dir=module.tmpdir)
    with connected(module) as fw:
        dest = p['dest']
        st = stat_or_none(fw, dest)
        if st is not None and stat.S_ISDIR(st.st_mode):
            if p['src'] is None:
                module.fail_json(msg='dest %s is a directory' % dest)
            dest = join(fw, dest, os.path.basename(p['src']))
            st = stat_or_none(fw, dest)
        result['dest'] = dest
        old = None
        if st is not None and st.st_size == len(new):
            old = read_remote(fw, dest, scratch)
            differs = old != new
        else:
            differs = True
            if st is not None and module._diff and st.st_size <= DIFF_LIMIT:
                old = read_remote(fw, dest, scratch)
        if differs and module._diff:
            if st is not None and old is None:
                result['diff'] = dict(before_header=dest, after_header=dest, dst_larger=DIFF_LIMIT)
            else:
                result['diff'] = make_diff(dest, old, new)
        if differs:
            result['changed'] = True
            if not module.check_mode:
                if p['backup'] and st is not None:
                    result['backup_file'] = '%s.%s~' % (dest, time.strftime('%Y%m%d-%H%M%S'))
                    fw.copy(dest, result['backup_file'])
                local = os.path.join(scratch, 'new')
                with open(local, 'wb') as f:
                    f.write(new)
                fw.push(local, dest)
        if p['mode'] is not None:
            if fw.info.system != 'unix':
                module.warn('mode ignored: the firewall %s (%s) has no permission bits' % (p['host'], fw.info.system))
            else:
                current = fw.stat(dest).st_mode & 0o7777 if (st is not None or not module.check_mode) else None
                if current != mode:
                    result['changed'] = True
                    if not module.check_mode:
                        done = fw.run('chmod %o %s' % (mode, shlex.quote(dest)), output=True)
                        if done.status != 0:
                            module.fail_json(msg='cannot set the mode of %s: %s' % (dest, done.output.strip()),
                                             **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
