#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: fetch
short_description: Copy a file from a firewall to the controller
description:
  - Copies C(src) on the firewall to the controller, by default to C(dest/<inventory_hostname>/<src>)
    as C(ansible.builtin.fetch) does.
  - The local file is replaced in one step, and only when its content differs.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Compares without writing the local file.
options:
  src:
    description:
      - The file on the firewall.
    type: str
    required: true
  dest:
    description:
      - A directory on the controller (relative to the playbook), under which the file goes as
        C(<inventory_hostname>/<src>); with C(flat), the local file itself (a directory when it ends
        with C(/)).
    type: path
    required: true
  flat:
    description:
      - Use C(dest) as it is instead of adding the host name and the remote path.
    type: bool
    default: false
  fail_on_missing:
    description:
      - Fail when C(src) is not on the firewall; otherwise report it and change nothing.
    type: bool
    default: true
'''

EXAMPLES = r'''
- name: Back up the rules file into backup/<host>/fw/state/rules.conf
  qmapi.firewall.fetch:
    src: /fw/state/rules.conf
    dest: backup

- name: One file per firewall
  qmapi.firewall.fetch:
    src: /fw/state/rules.conf
    dest: "backup/{{ inventory_hostname }}.conf"
    flat: true
'''

RETURN = r'''
dest:
  description: The local file.
  returned: success
  type: str
  sample: /srv/backup/fw1/fw/state/rules.conf
checksum:
  description: SHA-1 of the file's content.
  returned: when the file was read
  type: str
  sample: 2aae6c35c94fcfb415dbe95f408b9ce91ee846ed
size:
  description: Size of the file in bytes.
  returned: when the file was read
  type: int
  sample: 1024
missing:
  description: True when C(src) was not there and C(fail_on_missing) is false.
  returned: when the file is missing
  type: bool
  sample: true
'''

import filecmp
import hashlib
import os
import tempfile

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module, stat_or_none


def sha1(path):
    digest = hashlib.sha1()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 16), b''):
            digest.update(block)
    return digest.hexdigest()


def main():
    module = new_module(dict(src=dict(type='str', required=True), dest=dict(type='path', required=True),
                             flat=dict(type='bool', default=False),
                             fail_on_missing=dict(type='bool', default=True)))
    p = module.params
    dest = p['dest']
    result = dict(changed=False, dest=dest)
    folder = os.path.dirname(dest) or '.'
    with connected(module) as fw:
        st = stat_or_none(fw, p['src'])
        if st is None:
            if p['fail_on_missing']:
                module.fail_json(msg='file missing on the firewall: %s' % p['src'], error_kind='missing', **result)
            module.exit_json(missing=True, msg='file missing on the firewall: %s' % p['src'], **result)
        if os.path.isdir(dest):
            module.fail_json(msg='dest %s is a directory on the controller' % dest, **result)
        if not module.check_mode:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as err:
                module.fail_json(msg='cannot create %s on the controller: %s' % (folder, err.strerror), **result)
        # Beside the destination, so that the rename below stays on one file
        # system; in check mode among the module's own files.
        fd, scratch = tempfile.mkstemp(prefix='.%s.' % os.path.basename(dest),
                                       dir=module.tmpdir if module.check_mode else folder)
        os.close(fd)
        try:
            fw.pull(p['src'], scratch)
            same = (os.path.isfile(dest) and os.path.getsize(dest) == os.path.getsize(scratch)
                    and filecmp.cmp(dest, scratch, shallow=False))
            result.update(checksum=sha1(scratch), size=os.path.getsize(scratch))
            if not same:
                result['changed'] = True
                if not module.check_mode:
                    os.chmod(scratch, 0o644 & ~current_umask())
                    os.replace(scratch, dest)
        finally:
            if os.path.exists(scratch):
                os.unlink(scratch)
    module.exit_json(**result)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == '__main__':
    main()
