# -*- coding: utf-8 -*-
"""What every module of the collection shares: the connection options, the
connection itself, and failures turned into messages a person reads."""

import contextlib
import os
import socket

from ansible.module_utils.basic import AnsibleModule, env_fallback, missing_required_lib

try:
    import qmapi
    HAS_QMAPI = True
except ImportError:
    HAS_QMAPI = False

CONNECTION_SPEC = dict(
    host=dict(type='str'),
    port=dict(type='int', default=418),
    password=dict(type='str', no_log=True, fallback=(env_fallback, ['QMAPI_PASSWORD'])),
    timeout=dict(type='int', default=30),
    jump=dict(type='list', elements='str'),
    proxy_command=dict(type='str'),
)


def new_module(argument_spec, **kwargs):
    """An AnsibleModule with the connection options added; fails at once when
    the qmapi package cannot be imported."""
    spec = dict(CONNECTION_SPEC)
    spec.update(argument_spec)
    kwargs.setdefault('supports_check_mode', True)
    module = AnsibleModule(argument_spec=spec, **kwargs)
    if not HAS_QMAPI:
        module.fail_json(msg=missing_required_lib('qmapi') +
                         ' The qmapi package is built with the qmapi library (see the collection README).')
    if module.params['timeout'] < 1:
        module.fail_json(msg='timeout must be at least 1 second, not %d' % module.params['timeout'])
    if module.params['jump'] and module.params['proxy_command']:
        module.fail_json(msg='jump and proxy_command exclude each other')
    if not module.params['host']:
        module.fail_json(msg='no firewall named: set host, ansible_host or use an inventory host name')
    if not module.params['password']:
        module.fail_json(msg='no password for %s: set qmapi_password, the password option or the '
                             'QMAPI_PASSWORD environment variable' % module.params['host'])
    return module


def where(module):
    return '%s:%d' % (module.params['host'], module.params['port'])


def describe(module, err):
    """A one-line message and a kind for a failure, without a traceback."""
    if HAS_QMAPI and isinstance(err, qmapi.Error):
        path = ' %s' % err.filename if err.filename else ''
        if isinstance(err, qmapi.AuthenticationError):
            return 'authentication', 'wrong password: the firewall %s refused it' % where(module)
        if isinstance(err, qmapi.NotRespondingError):
            return 'not_responding', 'firewall %s not responding (no answer within %d s)' % (
                where(module), module.params['timeout'])
        if isinstance(err, qmapi.ConnectionFailedError):
            return 'unreachable', 'cannot connect to %s: %s' % (where(module), err.strerror)
        if isinstance(err, qmapi.ConnectionLostError):
            return 'connection_lost', 'connection to %s lost: %s' % (where(module), err.strerror)
        if isinstance(err, qmapi.LockHeldError) and err.holder is not None:
            return 'lock_held', 'configuration lock held by host %s pid %s' % (err.holder.host, err.holder.pid)
        if isinstance(err, qmapi.FileNotFoundError):
            return 'missing', 'file missing on the firewall:%s (%s)' % (path, err.what or 'not found')
        return 'remote', '%s%s: %s' % (err.what or 'failed', path, err.strerror)
    if isinstance(err, OSError):
        path = ' %s' % err.filename if err.filename else ''
        return 'local', 'on the controller:%s: %s' % (path, err.strerror or err)
    return 'internal', 'unexpected %s: %s' % (type(err).__name__, err)


def fail(module, err, **result):
    kind, msg = describe(module, err)
    result.pop('changed', None)
    module.fail_json(msg=msg, error_kind=kind, **result)


@contextlib.contextmanager
def connected(module):
    """Yields a connected qmapi.Firewall; any failure inside ends the module
    with a readable message.  Module failures (SystemExit) pass through."""
    p = module.params
    try:
        fw = qmapi.connect(p['host'], password=p['password'], port=p['port'], timeout=p['timeout'],
                           jump=p['jump'] or None, proxy_command=p['proxy_command'] or None)
    except Exception as err:  # pylint: disable=broad-except
        fail(module, err)
    try:
        yield fw
    except Exception as err:  # pylint: disable=broad-except
        fail(module, err)
    finally:
        try:
            fw.close()
        except Exception:  # pylint: disable=broad-except
            pass


def stat_or_none(fw, path):
    """The remote path's status, or None when it is not there."""
    if not fw.exists(path):
        return None
    try:
        return fw.stat(path)
    except qmapi.FileNotFoundError:
        return None


def join(fw, directory, name):
    sep = '\\' if '\\' in directory and '/' not in directory else '/'
    return directory.rstrip('/\\') + sep + name


def controller_host():
    """This machine's name as the configuration lock records it."""
    return socket.gethostname()


def process_alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True
    except OSError:
        return False
    return True
