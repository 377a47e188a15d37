# -*- coding: utf-8 -*-
"""The action of qmapi.firewall.copy: the connection options from the
inventory, and C(src) found the way Ansible's copy finds it (the role's or
the playbook's files/ directory)."""

from ansible_collections.qmapi.firewall.plugins.plugin_utils.action import FirewallAction


class ActionModule(FirewallAction):
    """Runs qmapi.firewall.copy on the controller with src made absolute."""

    def prepare(self, args, task_vars):
        if args.get('src') is not None:
            args['src'] = self._find_needle('files', args['src'])
