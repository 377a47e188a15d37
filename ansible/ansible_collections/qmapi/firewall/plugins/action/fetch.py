# -*- coding: utf-8 -*-
"""The action of qmapi.firewall.fetch: the connection options from the
inventory, and the local path made the way Ansible's fetch makes it:
C(dest/<inventory_hostname>/<src>) unless C(flat)."""

import os.path
import re

from ansible.errors import AnsibleError
from ansible.module_utils.parsing.convert_bool import boolean
from ansible_collections.qmapi.firewall.plugins.plugin_utils.action import FirewallAction


def relative(src):
    """The remote path as a relative local one: separators unified, a drive
    letter kept as a directory name, no way above the destination."""
    path = re.sub(r'^([A-Za-z]):', r'\1', src.replace('\\', '/'))
    parts = [p for p in path.split('/') if p not in ('', '.')]
    if '..' in parts:
        raise AnsibleError('src must not contain "..": %s' % src)
    return '/'.join(parts)


class ActionModule(FirewallAction):
    """Runs qmapi.firewall.fetch on the controller with the final dest."""

    def prepare(self, args, task_vars):
        src, dest = args.get('src'), args.get('dest')
        if not src or not dest:
            raise AnsibleError('src and dest are required')
        flat = boolean(args.get('flat', False), strict=False)
        target = self._loader.path_dwim(dest)
        if not flat:
            target = os.path.join(target, task_vars.get('inventory_hostname', args['host']), relative(src))
        elif dest.endswith('/'):
            target = os.path.join(target, relative(src).rsplit('/', 1)[-1])
        args['dest'] = target
        args['flat'] = True
