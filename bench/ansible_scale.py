"""Facts from many emulated firewalls at once: the Ansible collection with
forks beside qmc's fleet mode, on the same emulators.

    QMSIM=build/default/tools/qmsim/qmsim QMC=build/default/tools/qmc/qmc \\
      PYTHONPATH=build/default/python /usr/bin/python3 bench/ansible_scale.py [FIREWALLS] [FORKS]

Prints, for each, the wall time, the processor time (user and system, all
its processes) and the controller's peak memory: the
largest sum over its processes of their proportional set size (shared pages
split among the processes that share them), sampled every 50 ms."""

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

PASSWORD = 'scale-pw'
HERE = os.path.dirname(os.path.abspath(__file__))


def start(root):
    proc = subprocess.Popen([os.environ['QMSIM'], '--root', root, '--port', '0', '--listen', '127.0.0.1'],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, QMSIM_PASSWORD=PASSWORD))
    for _ in range(6):
        m = re.match(r'qmsim listening on \S+ port (\d+)', proc.stdout.readline())
        if m:
            return proc, int(m.group(1))
    raise RuntimeError('qmsim did not start')


def descendants(pid):
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    parent = int(f.read().rsplit(')', 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kib(pid):
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(args, env):
    """Wall seconds, processor seconds, peak summed PSS in MiB, exit status, output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, sum(pss_kib(p) for p in descendants(proc.pid)))
        time.sleep(0.05)
    out = proc.stdout.read()
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return wall, cpu, peak / 1024.0, proc.returncode, out


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    forks = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    scratch = tempfile.mkdtemp(prefix='qmapi-scale-')
    sims = []
    try:
        for i in range(count):
            sims.append(start(os.path.join(scratch, 'fw%d' % i)))
        collections = os.path.join(scratch, 'collections')
        source = os.path.join(HERE, '..', 'ansible', 'ansible_collections', 'qmapi', 'firewall')
        subprocess.run(['ansible-galaxy', 'collection', 'build', '--output-path', scratch, source],
                       check=True, stdout=subprocess.DEVNULL)
        tarball = [f for f in os.listdir(scratch) if f.endswith('.tar.gz')][0]
        subprocess.run(['ansible-galaxy', 'collection', 'install', '-p', collections,
                        os.path.join(scratch, tarball)], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections))
        with open(os.path.join(scratch, 'inventory.yml'), 'w') as f:
            f.write('firewalls:\n  vars: {ansible_connection: local, ansible_python_interpreter: %s}\n'
                    '  hosts:\n' % sys.executable)
            for i, (_, port) in enumerate(sims):
                f.write('    fw%d: {ansible_host: 127.0.0.1, qmapi_port: %d}\n' % (i, port))
        with open(os.path.join(scratch, 'facts.yml'), 'w') as f:
            f.write('- hosts: firewalls\n  gather_facts: false\n  tasks:\n    - qmapi.firewall.facts:\n')
        with open(os.path.join(scratch, 'hosts'), 'w') as f:
            f.write(''.join('127.0.0.1:%d\n' % port for _, port in sims))
        # The modules run in a directory of their own: the package's path must be absolute.
        path = ':'.join(os.path.abspath(p) for p in os.environ.get('PYTHONPATH', '').split(':') if p)
        env = dict(os.environ, PYTHONPATH=path, ANSIBLE_COLLECTIONS_PATH=collections, QMAPI_PASSWORD=PASSWORD,
                   QMC_PASSWORD=PASSWORD, ANSIBLE_PIPELINING='1', ANSIBLE_HOME=os.path.join(scratch, 'home'),
                   ANSIBLE_LOCAL_TEMP=os.path.join(scratch, 'tmp'), ANSIBLE_NOCOLOR='1')
        runs = [
            ('ansible-playbook, forks %d' % forks,
             ['ansible-playbook', '-i', os.path.join(scratch, 'inventory.yml'), '-f', str(forks),
              os.path.join(scratch, 'facts.yml')],
             lambda out: re.findall(r'ok=1 .*failed=0', out)),
            ('qmc --hosts --json info, jobs %d' % forks,
             [os.environ['QMC'], '--hosts', os.path.join(scratch, 'hosts'), '--jobs', str(forks), '--json', 'info'],
             lambda out: re.findall(r'"hostname"', out)),
        ]
        for name, args, answers in runs:
            wall, cpu, peak, status, out = measure(args, env)
            good = len(answers(out))
            if status != 0:
                print(out[-3000:])
            print('%-34s %3d firewalls: %5.1f s wall, %5.1f s processor, %6.1f MiB peak, status %d, %d answered'
                  % (name, count, wall, cpu, peak, status, good))
    finally:
        for proc, _ in sims:
            proc.terminate()
        for proc, _ in sims:
            proc.wait(timeout=10)
            proc.stdout.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
