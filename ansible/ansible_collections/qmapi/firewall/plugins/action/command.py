# -*- coding: utf-8 -*-
"""The action of qmapi.firewall.command: the connection options from the inventory."""

from ansible_collections.qmapi.firewall.plugins.plugin_utils.action import FirewallAction


class ActionModule(FirewallAction):
    """Runs qmapi.firewall.command on the controller."""
