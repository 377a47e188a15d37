"""The Python package end to end against the emulator on loopback."""
from __future__ import annotations

import _thread
import concurrent.futures
import hashlib
import itertools
import os
import signal
import socket
import stat
import subprocess
import sys
import threading

import pytest

import qmapi
from conftest import PASSWORD, VARIANTS


def connect(sim, password=PASSWORD, timeout=10):
    return qmapi.connect("127.0.0.1", password, port=sim.port, timeout=timeout)


@pytest.mark.parametrize("variant", VARIANTS)
def test_commands_files_and_transfers(make_sim, variant, tmp_path):
    sim = make_sim(*variant)
    with connect(sim) as fw:
        base = sim.remote(fw, "/work")
        assert fw.state is qmapi.State.CONNECTED
        assert fw.info.system == ("nt" if "nt" in variant else "unix")
        assert fw.info.host_name and fw.info.config_dir
        if fw.info.system == "unix":
            assert fw.run("exit 3") == 3
            assert fw.run("echo hello", output=True) == qmapi.CommandResult(0, "hello\n")
        else:
            result = fw.run("version.exe", output=True)
            assert result.status == 0 and fw.info.version in result.output

        fw.mkdir(base + "/a/b", parents=True)
        fw.mkdir(base + "/a/b", parents=True)
        fw.touch(base + "/a/one")
        fw.copy(base + "/a/one", base + "/a/two")
        fw.rename(base + "/a/two", "three")
        fw.move(base + "/a/three", base + "/a/b/four")
        assert fw.listdir(base + "/a/o*") == ["one"]
        assert fw.listdir(base + "/a/b/f*") == ["four"]
        assert fw.listdir(base + "/a/*.none") == []
        assert stat.S_ISDIR(fw.stat(base + "/a/b").st_mode)
        assert fw.exists(base + "/a/b/four") and not fw.exists(base + "/a/missing")
        fw.remove(base + "/a/one")
        fw.rmdir(base + "/a", recursive=True)
        assert not fw.exists(base + "/a")

        data = os.urandom(300_000)
        local = tmp_path / "data.bin"
        local.write_bytes(data)
        seen = []
        fw.push(local, base + "/data.bin", progress=lambda d, t: seen.append((d, t)))
        assert seen[-1] == (len(data), len(data))
        fw.pull(base + "/data.bin", tmp_path / "back.bin")
        assert (tmp_path / "back.bin").read_bytes() == data
        assert fw.stat(base + "/data.bin").st_size == len(data)
        with fw.open(base + "/data.bin", "rb") as f:
            assert f.read(100_000) == data[:100_000] and f.read() == data[100_000:]

        with fw.open(base + "/lines.txt", "w") as f:
            f.write("first\nsecond\nthird\n")
        with fw.open(base + "/lines.txt") as f:
            assert list(f) == ["first\n", "second\n", "third\n"]
            assert list(f.backward_lines()) == ["third\n", "second\n", "first\n"]
            f.seek(0)
            f.readline()
            second = f.tell()
            assert f.readline() == "second\n"
            f.seek(second)
            assert f.read(3) == "sec" and f.readline() == "ond\n"
            f.read()
            f.seek(0, os.SEEK_END)
            assert next(f.backward_lines()) == "third\n"


HOLD_LOCK = """
import sys, qmapi
with qmapi.connect("127.0.0.1", sys.argv[2], port=int(sys.argv[1]), timeout=10) as fw, fw.lock():
    print("locked", flush=True)
    sys.stdin.read()
"""


def test_gateway_lock_and_log(make_sim):
    sim = make_sim("--system", "unix")
    with connect(sim) as fw:
        assert fw.gateway.is_up()
        conns = fw.gateway.connections()
        assert conns and all(isinstance(c, qmapi.GatewayConnection) for c in conns)
        fw.gateway.kill(conns[0])
        assert conns[0].id not in [c.id for c in fw.gateway.connections()]
        fw.gateway.reconfigure()
        fw.gateway.stop()
        assert not fw.gateway.is_up()
        fw.gateway.start()
        assert fw.gateway.is_up()

        # The lock belongs to a process: another one holds it here.
        holder = subprocess.Popen(
            [sys.executable, "-c", HOLD_LOCK, str(sim.port), PASSWORD],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == "locked"
            with pytest.raises(qmapi.LockHeldError) as held:
                with fw.lock():
                    pass
            assert held.value.holder.pid == str(holder.pid)
        finally:
            holder.communicate("", timeout=30)
        assert fw.lock_holder() is None
        with fw.lock():
            assert fw.lock_holder().is_self
        assert fw.lock_holder() is None
        with pytest.raises(RuntimeError):
            with fw.lock():
                raise RuntimeError("the change went wrong")
        assert fw.lock_holder() is None

        records = list(itertools.islice(fw.log().records(), 5))
        assert records and all(isinstance(r, qmapi.Record) for r in records)
        oldest = next(fw.log().records(newest_first=False))
        assert oldest.time <= records[0].time
        assert list(fw.log().records(match="no such text anywhere")) == []


def test_follow_delivers_new_records(make_sim):
    sim = make_sim("--system", "unix", "--log-rate", "20")
    with connect(sim) as fw:
        follow = fw.log().follow(timeout=10)
        got = list(itertools.islice(follow, 3))
        follow.close()
        assert len(got) == 3 and all(isinstance(r, qmapi.Record) for r in got)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("options,password,exception,builtin", [
    ((), "wrong", qmapi.AuthenticationError, PermissionError),
    (("--scenario", "silence"), PASSWORD, qmapi.NotRespondingError, TimeoutError),
    (None, PASSWORD, qmapi.ConnectionFailedError, ConnectionError),
])
def test_connect_failures(make_sim, options, password, exception, builtin):
    port = free_port() if options is None else make_sim(*options).port
    with pytest.raises(exception) as failure:
        qmapi.connect("127.0.0.1", password, port=port, timeout=2)
    assert isinstance(failure.value, builtin) and isinstance(failure.value, qmapi.Error)
    assert failure.value.errno and failure.value.firewall == "127.0.0.1"


def test_failures_during_a_session(make_sim):
    sim = make_sim("--system", "unix")
    with connect(sim) as fw:
        base = sim.remote(fw, "")
        with pytest.raises(qmapi.FileNotFoundError) as missing:
            fw.stat(base + "/missing")
        assert isinstance(missing.value, FileNotFoundError) and missing.value.filename == base + "/missing"
        fw.mkdir(base + "/d")
        with pytest.raises(OSError):
            fw.pull(base + "/d", base + "/no/such/dir/x")
        fw.cancel()
        with pytest.raises(qmapi.ConnectionLostError):
            fw.run("true")
    sim = make_sim("--system", "unix", "--scenario", "silent-after=12")
    with pytest.raises(qmapi.NotRespondingError):
        with connect(sim, timeout=1) as fw:
            for _ in range(20):
                fw.run("true")


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt here, even when this process was
    started with SIGINT ignored (a background job of a shell without job
    control)."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def test_progress_exception_and_interrupt_leave_no_file(make_sim, tmp_path, ctrl_c_raises):
    sim = make_sim("--system", "unix")
    data = os.urandom(8 << 20)
    with open(sim.local("big.bin"), "wb") as f:
        f.write(data)

    def stop(done, total):
        raise RuntimeError("enough")

    def interrupt(done, total):
        _thread.interrupt_main()

    with connect(sim) as fw:
        remote = sim.remote(fw, "big.bin")
        with pytest.raises(RuntimeError, match="enough"):
            fw.pull(remote, tmp_path / "a.bin", progress=stop)
        with pytest.raises(KeyboardInterrupt):
            fw.pull(remote, tmp_path / "b.bin", progress=interrupt)
        assert os.listdir(tmp_path) == []
        (tmp_path / "new.bin").write_bytes(b"x" * (4 << 20))
        with pytest.raises(RuntimeError):
            fw.push(tmp_path / "new.bin", remote, progress=stop)
        assert fw.stat(remote).st_size == len(data)
        fw.pull(remote, tmp_path / "c.bin")
        assert (tmp_path / "c.bin").read_bytes() == data


def test_threads_on_several_emulators(make_sim, tmp_path):
    sims = [make_sim("--system", "unix" if i % 2 else "nt") for i in range(4)]
    for i, sim in enumerate(sims):
        with open(sim.local("f.bin"), "wb") as f:
            f.write(bytes([i]) * (1 << 20))

    def fetch(i):
        with connect(sims[i]) as fw:
            fw.pull(sims[i].remote(fw, "f.bin"), tmp_path / f"{i}.bin")
            return fw.info.system, hashlib.sha256((tmp_path / f"{i}.bin").read_bytes()).hexdigest()

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(fetch, range(4), timeout=120))
    for i, (system, digest) in enumerate(results):
        assert system == ("unix" if i % 2 else "nt")
        assert digest == hashlib.sha256(bytes([i]) * (1 << 20)).hexdigest()


def test_use_after_close_raises_value_error(make_sim):
    sim = make_sim("--system", "unix")
    with connect(sim) as fw:
        f = fw.open(sim.remote(fw, "x"), "wb")
        f.write(b"abc")
    for call in (lambda: fw.run("true"), lambda: fw.info, lambda: fw.state, lambda: fw.gateway.is_up(),
                 lambda: fw.open("/x")):
        with pytest.raises(ValueError):
            call()
    fw.close()


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def interruptible(args, **kw):
    """Starts a script that Ctrl-C must reach.  A shell without job control
    starts its background commands with SIGINT ignored, and Python then
    never raises KeyboardInterrupt: the child gets the default back."""
    return subprocess.Popen(args, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def run_example(name, *args, **kw):
    return interruptible([sys.executable, os.path.join(EXAMPLES, name), *args],
                         env=dict(os.environ, QMAPI_PASSWORD=PASSWORD), **kw)


def test_examples(make_sim, tmp_path):
    sim = make_sim("--system", "unix", "--log-rate", "20")
    where = f"127.0.0.1:{sim.port}"
    out, err = run_example("inventory.py", where).communicate(timeout=60)
    assert '"system": "unix"' in out, err

    with open(sim.local("fw/state/rules.conf"), "w") as f:
        f.write("old\n")
    (tmp_path / "new.conf").write_text("new\n")
    with connect(sim) as fw:
        rules = sim.remote(fw, "fw/state/rules.conf")
    change = run_example("safe_change.py", where, str(tmp_path / "new.conf"), rules)
    assert change.wait(timeout=60) == 0, change.stderr.read()
    assert open(sim.local("fw/state/rules.conf")).read() == "new\n"
    backup = run_example("backup.py", str(tmp_path / "saved"), where, "--", rules)
    assert backup.wait(timeout=60) == 0, backup.stderr.read()
    assert (tmp_path / "saved" / where.replace(":", "_") / "fw_state_rules.conf").read_text() == "new\n"

    # Following the log until Ctrl-C: the interrupt ends it promptly and cleanly.
    follow = run_example("denied.py", where)
    guard = threading.Timer(30, follow.kill)  # bounds the read below
    guard.start()
    try:
        assert "Denied" in follow.stdout.readline()
        follow.send_signal(signal.SIGINT)
        assert follow.wait(timeout=10) == 0
    finally:
        guard.cancel()
        follow.kill()
        follow.communicate(timeout=10)


# Each case connects (or not), prints "ready", and blocks in one call that
# only a Ctrl-C can end early: the request time-out is far beyond the wait.
INTERRUPTED = r"""
import os, sys, threading, qmapi
case, port, password, local = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def connect():
    return qmapi.connect("127.0.0.1", password, port=port, timeout=300)
fw = None
try:
    if case == "connect":
        print("ready", flush=True)
        connect()
    fw = connect()
    base = fw.info.install_dir.rsplit("/", 1)[0]
    print("ready", flush=True)
    if case == "command":
        fw.run("sleep 200")
    elif case == "lock wait":
        threading.Thread(target=lambda: fw.run("sleep 200"), daemon=True).start()
        while True:
            fw.exists(base + "/nothing")
    elif case in ("read", "stuck pull"):
        for _ in range(1000):
            fw.exists(base + "/nothing")
            if case == "stuck pull":
                fw.pull(base + "/big.bin", local)
    elif case == "other threads":
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            try:
                pool.submit(fw.run, "sleep 200").result()
            except KeyboardInterrupt:
                qmapi.cancel_all()
                raise
    elif case == "fast pull":
        while True:
            fw.fast_pull(base + "/big.bin", local)
            os.remove(local)
    elif case == "pull":
        while True:
            fw.pull(base + "/big.bin", local)
            os.remove(local)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    # A Ctrl-C as a copy completes may leave the whole file, never a part.
    partial = os.path.exists(local) and os.path.getsize(local) != 16 << 20
    print("interrupted", partial, flush=True)
finally:
    if fw is not None:
        fw.close()
"""


@pytest.mark.parametrize("case,options", [
    ("command", ()),
    ("connect", ("--scenario", "silence")),
    ("lock wait", ()),
    ("other threads", ()),
    ("read", ("--scenario", "silent-after=40")),
    ("pull", ()),
    ("fast pull", ()),
    ("stuck pull", ("--scenario", "silent-after=40")),
])
def test_ctrl_c_ends_a_blocking_call(make_sim, tmp_path, case, options):
    sim = make_sim("--system", "unix", "--command-timeout", "300", *options)
    with open(sim.local("big.bin"), "wb") as f:
        f.write(os.urandom(16 << 20))
    local = tmp_path / "big.bin"
    script = interruptible([sys.executable, "-c", INTERRUPTED, case, str(sim.port), PASSWORD,
                            str(local)])
    guard = threading.Timer(60, script.kill)  # bounds the reads below
    guard.start()
    try:
        assert script.stdout.readline() == "ready\n", script.stderr.read()
        threading.Event().wait(0.5)
        script.send_signal(signal.SIGINT)
        out, err = script.communicate(timeout=20)
    finally:
        guard.cancel()
        script.kill()
        script.communicate()
    assert out == "interrupted False\n", err
    if case != "fast pull":  # which keeps its part for a resume
        assert set(os.listdir(tmp_path)) <= {"big.bin"}


def test_rest_of_the_library(make_sim, tmp_path):
    sim = make_sim("--system", "unix", "--log-rate", "50")
    for bad in (0, -1, float("nan")):
        with pytest.raises(ValueError):
            qmapi.connect("127.0.0.1", PASSWORD, port=sim.port, timeout=bad)
    # Half a second is a whole one for the library, not "no limit".
    with qmapi.connect("127.0.0.1", PASSWORD, port=sim.port, timeout=0.5, connect_timeout=2.2) as fw:
        base = sim.remote(fw, "")
        assert fw.is_process_alive(os.getpid()) and fw.lock_holder(cached=True) is None
        with fw.lock():
            holder = fw.lock_holder(cached=True)
            assert holder.is_self and holder.is_alive and holder.pid == str(os.getpid())

        with fw.open(base + "/f.txt", "w+") as f:
            f.write("one\ntwo\n")
        with fw.open(base + "/f.txt", "a+") as f:
            f.write("three\n")
        with fw.open(base + "/f.txt", "r+") as f:
            assert f.size() == 14 and f.mtime > 0 and f.at_start()
            assert list(f) == ["one\n", "two\n", "three\n"] and f.at_end()
        fw.pull(base + "/f.txt", tmp_path / "plain.txt", atomic=False)
        assert (tmp_path / "plain.txt").read_text() == "one\ntwo\nthree\n"

        log = fw.log()
        assert log.date().date.year >= 2000 and log.created().year >= 2000
        first = next(log.records(line=0, newest_first=False))
        assert first.number == 108
        later = list(itertools.islice(log.records(), 3))
        assert next(log.records(start=later[1].offset, newest_first=False)) == later[1]
        assert [r.number for r in log.records(numbers=[108])] == [108]
        assert list(log.records(systems=["no-such-host"])) == []


# A command that fails on the firewall raises the exception that the path's
# status explains; one that the status does not explain, PermissionError.
FILE_FAILURES = [
    ("mkdir", lambda fw, b: fw.mkdir(b + "/d"), qmapi.FileExistsError),
    ("mkdir below nothing", lambda fw, b: fw.mkdir(b + "/none/d"), qmapi.FileNotFoundError),
    ("mkdir below a file", lambda fw, b: fw.mkdir(b + "/d/f/x"), qmapi.NotADirectoryError),
    ("remove missing", lambda fw, b: fw.remove(b + "/none"), qmapi.FileNotFoundError),
    ("remove a directory", lambda fw, b: fw.remove(b + "/d"), IsADirectoryError),
    ("rmdir missing", lambda fw, b: fw.rmdir(b + "/none"), qmapi.FileNotFoundError),
    ("rmdir a file", lambda fw, b: fw.rmdir(b + "/d/f"), NotADirectoryError),
    ("rmdir not empty", lambda fw, b: fw.rmdir(b + "/d"), OSError),
    ("copy missing", lambda fw, b: fw.copy(b + "/none", b + "/x"), qmapi.FileNotFoundError),
    ("copy into nothing", lambda fw, b: fw.copy(b + "/d/f", b + "/none/x"), qmapi.PermissionError),
    ("move missing", lambda fw, b: fw.move(b + "/none", b + "/x"), qmapi.FileNotFoundError),
    ("rename missing", lambda fw, b: fw.rename(b + "/none", "x"), qmapi.FileNotFoundError),
    ("touch below nothing", lambda fw, b: fw.touch(b + "/none/f"), qmapi.FileNotFoundError),
]


@pytest.mark.parametrize("system", ["unix", "nt"])
def test_file_operations_raise_what_failed(make_sim, system):
    sim = make_sim("--system", system)
    with connect(sim) as fw:
        base = sim.remote(fw, "")
        fw.mkdir(base + "/d")
        fw.touch(base + "/d/f")
        for name, call, exception in FILE_FAILURES:
            with pytest.raises(exception) as failure:
                call(fw, base)
            assert isinstance(failure.value, qmapi.Error), name
        assert fw.exists(base + "/d/f") and fw.state is qmapi.State.CONNECTED


def test_fast_transfers_resume_after_a_stop(make_sim, tmp_path):
    sim = make_sim("--system", "unix")
    data = os.urandom(6 << 20)
    with open(sim.local("big.bin"), "wb") as f:
        f.write(data)

    def stop(done, total):
        if done > total // 3:
            raise RuntimeError("stop here")

    with connect(sim) as fw:
        remote = sim.remote(fw, "big.bin")
        with pytest.raises(RuntimeError):
            fw.fast_pull(remote, tmp_path / "big.bin", segments=4, progress=stop)
        assert not (tmp_path / "big.bin").exists() and os.listdir(tmp_path)
        stats = fw.fast_pull(remote, tmp_path / "big.bin", segments=4, resume=True)
        assert stats.resumed > 0 and stats.connections == 4
        assert (tmp_path / "big.bin").read_bytes() == data
        stats = fw.fast_push(tmp_path / "big.bin", remote + ".copy", segments=3, block_size=4096)
        assert stats.block_size == 4096
        assert open(sim.local("big.bin.copy"), "rb").read() == data
        with pytest.raises(qmapi.FileNotFoundError):
            fw.fast_pull(remote + ".none", tmp_path / "none")


@pytest.mark.parametrize("spec, expected", [
    ("fw1", ("fw1", 418)),
    ("fw1:4180", ("fw1", 4180)),
    ("10.0.0.1:4180", ("10.0.0.1", 4180)),
    ("[2001:db8::1]:4180", ("2001:db8::1", 4180)),
    ("[::1]", ("::1", 418)),
    ("::1", ("::1", 418)),
])
def test_split_host(spec: str, expected: tuple) -> None:
    assert qmapi.split_host(spec) == expected


@pytest.mark.parametrize("spec", ["[::1", "fw1:0", "fw1:x", "[::1]x", ""])
def test_split_host_refuses(spec: str) -> None:
    with pytest.raises(ValueError):
        qmapi.split_host(spec)


def test_version_is_the_projects():
    # project() of the top-level CMakeLists.txt is the one place the number
    # is written; the compiled module carries it.
    import re
    top = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    with open(top) as f:
        written = re.search(r"project\(\s*qmapi\s+VERSION\s+(\S+)", f.read())
    assert written and qmapi.__version__ == written.group(1)
