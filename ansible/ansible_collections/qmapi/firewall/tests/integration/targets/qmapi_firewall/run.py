"""The collection's integration test: builds and installs the collection from
its tarball, shows every module's documentation, starts emulated firewalls
(qmsim) on free loopback ports and runs the playbooks of this directory
against them.

Environment: QMSIM (the emulator program) and a PYTHONPATH under which
"import qmapi" works.  Exits 0 when every check passes."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.abspath(os.path.join(HERE, '..', '..', '..', '..'))
MODULES = ['facts', 'copy', 'fetch', 'file', 'command', 'gateway', 'connections', 'lock', 'log']
GOOD = 'Pw-3e8f1c-good'
WRONG = 'Pw-7d1a9b-wrong'
FAILURES = []


def check(condition, what):
    print(('ok    ' if condition else 'FAIL  ') + what, flush=True)
    if not condition:
        FAILURES.append(what)


class Sim(object):
    """A qmsim process on a free loopback port; its port and root."""

    def __init__(self, scratch, name, *args):
        self.root = os.path.join(scratch, name)
        self.errors = open(os.path.join(scratch, name + '.stderr'), 'w')
        self.proc = subprocess.Popen(
            [os.environ['QMSIM'], '--root', self.root, '--port', '0', '--listen', '127.0.0.1'] + list(args),
            stdout=subprocess.PIPE, stderr=self.errors, text=True, env=dict(os.environ, QMSIM_PASSWORD=GOOD))
        self.port = None
        for _ in range(6):  # the emulator prints its port and layout, or exits
            m = re.match(r'qmsim listening on \S+ port (\d+)', self.proc.stdout.readline())
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            raise RuntimeError('qmsim %s did not start' % name)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.errors.close()


def closed_port():
    """A loopback port with nothing listening (just given up by this process)."""
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def snapshot(root):
    """Every file under the emulator's root but the growing log: path -> digest."""
    files = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) != os.path.join(root, 'fw', 'log')]
        for name in names + [d + '/' for d in dirs]:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, 'rb') as f:
                    files[path] = hashlib.sha1(f.read()).hexdigest()
            else:
                files[path] = 'dir'
    return files


def run(args, env, what, cwd=None):
    """Runs a command; its output goes to a file in the scratch directory too."""
    started = time.monotonic()
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=600, check=False, cwd=cwd)
    with open(os.path.join(env['QMAPI_TEST_SCRATCH'], re.sub(r'\W+', '-', what) + '.log'), 'w') as f:
        f.write(done.stdout)
    print('      %s: %.1f s, status %d' % (what, time.monotonic() - started, done.returncode), flush=True)
    return done.returncode, done.stdout


def recap(output):
    """The PLAY RECAP counts: host -> {'ok': n, 'changed': n, ...}."""
    counts = {}
    for m in re.finditer(r'^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$', output, re.M):
        counts[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r'(\w+)=(\d+)', m.group(2)))
    return counts


def main():
    scratch = tempfile.mkdtemp(prefix='qmapi-ansible-')
    sims = []
    try:
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.join(scratch, 'collections'),
                   ANSIBLE_NOCOLOR='1', ANSIBLE_FORCE_COLOR='0', ANSIBLE_RETRY_FILES_ENABLED='0',
                   ANSIBLE_LOCAL_TEMP=os.path.join(scratch, 'tmp'), ANSIBLE_REMOTE_TEMP=os.path.join(scratch, 'tmp'),
                   ANSIBLE_HOME=os.path.join(scratch, 'home'), ANSIBLE_DEPRECATION_WARNINGS='0', ANSIBLE_PIPELINING='1',
                   QMAPI_TEST_SCRATCH=scratch)
        env.pop('QMAPI_PASSWORD', None)

        rc, out = run(['ansible-galaxy', 'collection', 'build', '--output-path', scratch, COLLECTION], env, 'build')
        tarballs = [f for f in os.listdir(scratch) if f.endswith('.tar.gz')]
        check(rc == 0 and len(tarballs) == 1, 'ansible-galaxy builds one tarball')
        rc, out = run(['ansible-galaxy', 'collection', 'install', '-p', env['ANSIBLE_COLLECTIONS_PATH'],
                       os.path.join(scratch, tarballs[0])], env, 'install')
        check(rc == 0, 'the tarball installs')

        rc, out = run(['ansible-doc', '-t', 'module'] + ['qmapi.firewall.' + m for m in MODULES], env, 'ansible-doc')
        for m in MODULES:
            check(rc == 0 and re.search(r'^> QMAPI[.]FIREWALL[.]%s\b' % m.upper(), out, re.M) is not None,
                  'ansible-doc shows qmapi.firewall.%s' % m)
        check(out.count('EXAMPLES:') == len(MODULES) and out.count('RETURN VALUES:') == len(MODULES),
              'every module documents examples and return values')

        # On a copy, so that the test's output stays out of the source tree.
        copy = os.path.join(scratch, 'src', 'ansible_collections', 'qmapi', 'firewall')
        shutil.copytree(COLLECTION, copy, ignore=shutil.ignore_patterns('output', '__pycache__', '*.tar.gz'))
        sanity = ['ansible-test', 'sanity', '--python', '%d.%d' % sys.version_info[:2]]
        with open(os.path.join(HERE, 'sanity-tests.txt')) as f:
            tests = [line.strip() for line in f if line.strip() and not line.startswith('#')]
        for test in tests:
            sanity += ['--test', test]
        rc, out = run(sanity, dict(env, PWD=copy), 'ansible-test sanity', cwd=copy)
        check(rc == 0, 'ansible-test sanity passes %d offline tests' % len(tests))

        unix = Sim(scratch, 'unix', '--system', 'unix')
        sims.append(unix)
        sims.append(Sim(scratch, 'nt', '--system', 'nt', '--negotiate', 'R'))
        sims.append(Sim(scratch, 'silent', '--scenario', 'silence'))
        nt, silent = sims[1], sims[2]

        vault_file = os.path.join(scratch, 'vault-pass')
        with open(vault_file, 'w') as f:
            f.write('vault-key-for-tests\n')
        rc, vaulted = run(['ansible-vault', 'encrypt_string', '--vault-password-file', vault_file,
                           '--name', 'qmapi_password', GOOD], env, 'vault')
        check(rc == 0 and '$ANSIBLE_VAULT' in vaulted and GOOD not in vaulted, 'the password is vaulted')
        pid_max = int(open('/proc/sys/kernel/pid_max').read())
        inventory = os.path.join(scratch, 'inventory.yml')
        with open(inventory, 'w') as f:
            f.write('all:\n  children:\n    firewalls:\n      vars:\n        ansible_connection: local\n'
                    '        ansible_python_interpreter: %s\n        fetch_dir: %s\n        controller_name: %s\n'
                    '        dead_pid: %d\n' % (sys.executable, os.path.join(scratch, 'fetched'),
                                                os.uname().nodename, pid_max + 1))
            f.write(re.sub(r'(?m)^', '        ', vaulted.strip()) + '\n')
            f.write('      hosts:\n')
            f.write('        fw-unix: {ansible_host: 127.0.0.1, qmapi_port: %d}\n' % unix.port)
            f.write('        fw-nt: {ansible_host: 127.0.0.1, qmapi_port: %d}\n' % nt.port)
            f.write('        fw-wrongpw: {ansible_host: 127.0.0.1, qmapi_port: %d, qmapi_password: %s}\n'
                    % (unix.port, WRONG))
            f.write('        fw-silent: {ansible_host: 127.0.0.1, qmapi_port: %d, qmapi_timeout: 3}\n' % silent.port)
            refused = closed_port()
            f.write('        fw-refused: {ansible_host: 127.0.0.1, qmapi_port: %d}\n' % refused)
        playbook = ['ansible-playbook', '-i', inventory, '--vault-password-file', vault_file]
        good = ['--limit', 'fw-unix,fw-nt']

        rc, out = run(playbook + [os.path.join(HERE, 'main.yml'), '-vvv'], env, 'main.yml -vvv')
        counts = recap(out)
        for host in ('fw-unix', 'fw-nt'):
            c = counts.get(host, {})
            check(c.get('failed') == 0 and c.get('ok', 0) > 40, 'main.yml passes on %s %s' % (host, c))
        for host, why in (('fw-wrongpw', 'wrong password: the firewall 127.0.0.1:%d refused it' % unix.port),
                          ('fw-silent', 'firewall 127.0.0.1:%d not responding (no answer within 3 s)' % silent.port),
                          ('fw-refused', 'cannot connect to 127.0.0.1:%d: Connection refused' % refused)):
            c = counts.get(host, {})
            check(c.get('failed') == 1 and c.get('ok') == 0, '%s fails alone %s' % (host, c))
            check(re.search(r'fatal: \[%s\]: FAILED! => .*"msg": "%s"' % (host, re.escape(why)), out, re.S)
                  is not None, '%s fails with "%s"' % (host, why))
        check(GOOD not in out and WRONG not in out, 'no password in the output of -vvv')
        check('Traceback' not in out, 'no traceback in the output')

        rc, out = run(playbook + good + [os.path.join(HERE, 'converge.yml')], env, 'converge.yml')
        first = recap(out)
        check(rc == 0 and all(first.get(h, {}).get('changed', 0) > 0 for h in ('fw-unix', 'fw-nt')),
              'the first run of converge.yml changes things %s' % first)
        rc, out = run(playbook + good + [os.path.join(HERE, 'converge.yml')], env, 'converge.yml again')
        second = recap(out)
        check(rc == 0 and all(second.get(h, {}).get('changed') == 0 for h in ('fw-unix', 'fw-nt')),
              'the second run of converge.yml changes nothing %s' % second)

        before = [snapshot(s.root) for s in (unix, nt)]
        rc, out = run(playbook + good + [os.path.join(HERE, 'changes.yml'), '--check', '--diff'], env, 'changes.yml')
        counts = recap(out)
        check(rc == 0 and all(counts.get(h, {}).get('changed', 0) >= 7 for h in ('fw-unix', 'fw-nt')),
              '--check reports changes %s' % counts)
        check([snapshot(s.root) for s in (unix, nt)] == before, '--check changes no file on the firewalls')
        check(not os.path.exists(os.path.join(scratch, 'fetched', 'check')), '--check fetches no file')
        check(re.search(r'^-converged\n\+changed in check mode$', out, re.M) is not None, '--diff shows the text diff')
        import qmapi  # pylint: disable=import-outside-toplevel
        for sim in (unix, nt):
            with qmapi.connect('127.0.0.1', GOOD, sim.port, 10) as fw:
                check(fw.gateway.is_up() and len(fw.gateway.connections()) > 0,
                      '--check left the gateway up with its connections (port %d)' % sim.port)
                check(not fw.exists(fw.info.config_dir + '/lockfile.pk'), '--check took no lock')
    finally:
        for sim in sims:
            sim.stop()
        if not FAILURES:
            shutil.rmtree(scratch, ignore_errors=True)
    if FAILURES:
        print('%d check(s) failed; the outputs are in %s' % (len(FAILURES), scratch))
        return 1
    spent = os.times()
    print('all checks passed; processor time %.0f s' % (spent.children_user + spent.children_system
                                                       + spent.user + spent.system))
    return 0


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    sys.exit(main())
