# -*- coding: utf-8 -*-
"""The action every module of the collection runs through: it fills the
connection options from the task's variables, then runs the module on the
controller."""

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


class FirewallAction(ActionBase):
    """Fills host, port, password and timeout from the inventory; subclasses
    prepare their own options in prepare()."""

    TRANSFERS_FILES = False

    def _var(self, task_vars, name):
        value = task_vars.get(name)
        if value is None:
            return None
        value = self._templar.template(value)
        return value if value not in (None, '') else None

    def fill_connection(self, args, task_vars):
        if args.get('host') is None:
            args['host'] = to_text(self._var(task_vars, 'ansible_host') or task_vars.get('inventory_hostname'))
        for option, variable in (('port', 'qmapi_port'), ('timeout', 'qmapi_timeout'),
                                 ('jump', 'qmapi_jump'), ('proxy_command', 'qmapi_proxy_command')):
            if args.get(option) is None:
                value = self._var(task_vars, variable)
                if value is not None:
                    args[option] = value
        if args.get('password') is None:
            password = self._var(task_vars, 'qmapi_password')
            if password is not None:
                # A vaulted value templates to a text subclass; the module wants plain text.
                args['password'] = str(to_text(password))

    def prepare(self, args, task_vars):
        """Changes the module's options before it runs; raises AnsibleError
        for a mistake on the controller's side."""

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(FirewallAction, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        try:
            self.fill_connection(args, task_vars)
            self.prepare(args, task_vars)
        except AnsibleError as err:
            result.update(failed=True, msg=to_text(err.message))
            return result
        module = getattr(self._task, 'resolved_action', None) or self._task.action
        result.update(self._execute_module(module_name=module, module_args=args, task_vars=task_vars))
        return result
