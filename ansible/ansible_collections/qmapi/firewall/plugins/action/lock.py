# -*- coding: utf-8 -*-
"""The action of qmapi.firewall.lock: the connection options from the
inventory, and the ansible-playbook process as the lock's holder."""

import os

from ansible_collections.qmapi.firewall.plugins.plugin_utils.action import FirewallAction


class ActionModule(FirewallAction):
    """Runs qmapi.firewall.lock on the controller in the name of this run."""

    def prepare(self, args, task_vars):
        # This runs in a worker forked by ansible-playbook for the task; its
        # parent lives for the whole run, so every task holds the same lock.
        if args.get('holder_pid') is None:
            args['holder_pid'] = os.getppid()
