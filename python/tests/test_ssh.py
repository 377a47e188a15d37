"""qmapi.connect through a private OpenSSH server on loopback: jump= and
proxy_command= in both protection modes, a round trip and the gateway's
second connection through the tunnel, and a bastion that refuses."""
from __future__ import annotations

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator

import pytest

import qmapi

from conftest import PASSWORD, Sim

SSHD = "/usr/sbin/sshd"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """sshd -D on a free loopback port with throw-away keys, and wrappers
    that run ssh with a matching client configuration."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="qmapi-sshd-"))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for key in ("host_key", "user_key", "wrong_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.dir / key)],
                           check=True, timeout=30)
        shutil.copy(self.dir / "user_key.pub", self.dir / "authorized_keys")
        self.port = _free_port()
        user = pwd.getpwuid(os.geteuid()).pw_name
        (self.dir / "sshd_config").write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host_key\n"
            f"PidFile {self.dir}/sshd.pid\nAuthorizedKeysFile {self.dir}/authorized_keys\n"
            f"AllowUsers {user}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
            "AllowTcpForwarding yes\nPermitTTY no\nLogLevel ERROR\n")
        host_pub = (self.dir / "host_key.pub").read_text()
        (self.dir / "known_hosts").write_text(f"[127.0.0.1]:{self.port} {host_pub}")
        self.ssh = {}
        for key in ("user_key", "wrong_key"):
            config = self.dir / f"ssh_config_{key}"
            config.write_text(
                f"Host *\n  User {user}\n  IdentityFile {self.dir}/{key}\n  IdentitiesOnly yes\n"
                f"  IdentityAgent none\n  UserKnownHostsFile {self.dir}/known_hosts\n"
                "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n"
                "  LogLevel ERROR\n")
            wrapper = self.dir / f"ssh-{key}"
            wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/ssh -F {config} "$@"\n')
            wrapper.chmod(0o700)
            self.ssh[key] = str(wrapper)
        self.log = open(self.dir / "sshd.log", "w")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self.dir / "sshd_config")],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("sshd did not start: " + (self.dir / "sshd.log").read_text())
                time.sleep(0.02)

    @property
    def jump(self) -> str:
        return f"127.0.0.1:{self.port}"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def sshd() -> Iterator[Sshd]:
    if not (os.access(SSHD, os.X_OK) and shutil.which("ssh") and shutil.which("ssh-keygen")):
        pytest.skip("openssh-server and openssh-client are not installed")
    server = Sshd()
    yield server
    server.stop()


@pytest.fixture(params=[[], ["--negotiate", "R"]], ids=["password", "negotiated-rc2"])
def sim(request) -> Iterator[Sim]:
    s = Sim(request.param)
    yield s
    s.stop()


def test_jump_and_proxy_command(sshd: Sshd, sim: Sim, tmp_path: Path) -> None:
    proxy = f"{sshd.ssh['user_key']} -W %h:%p -p {sshd.port} 127.0.0.1"
    data = os.urandom(40000)
    (tmp_path / "blob").write_bytes(data)
    for how in ({"jump": sshd.jump, "ssh": sshd.ssh["user_key"]}, {"proxy_command": proxy}):
        with qmapi.connect("127.0.0.1", PASSWORD, sim.port, timeout=20, **how) as fw:
            assert fw.tunnelled
            assert fw.protection == ("negotiated-rc2-40" if sim.proc.args[-1] == "R" else "password")
            fw.push(str(tmp_path / "blob"), Sim.remote(fw, "blob"))
            fw.pull(Sim.remote(fw, "blob"), str(tmp_path / "back"))
            assert (tmp_path / "back").read_bytes() == data
            fw.gateway.start()  # the control connection through the tunnel too
            assert fw.gateway.is_up()
    with qmapi.connect("127.0.0.1", PASSWORD, sim.port, timeout=20) as fw:
        assert not fw.tunnelled


def test_tunnels_that_fail(sshd: Sshd, sim: Sim) -> None:
    with pytest.raises(qmapi.ConnectionFailedError, match="ssh exited with status 255"):
        qmapi.connect("127.0.0.1", PASSWORD, sim.port, timeout=10, jump=sshd.jump,
                      ssh=sshd.ssh["wrong_key"])
    with pytest.raises(qmapi.ConnectionFailedError, match="exited with status 7"):
        qmapi.connect("127.0.0.1", PASSWORD, sim.port, timeout=10, proxy_command="exit 7")
    with pytest.raises(ValueError):
        qmapi.connect("127.0.0.1", PASSWORD, sim.port, jump="a", proxy_command="b")
