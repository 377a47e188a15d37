"""The emulator as a fixture: a qmsim process on a free loopback port."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator, List

import pytest

PASSWORD = "s3cret-pw"


def qmsim_path() -> str:
    explicit = os.environ.get("QMSIM")
    if explicit:
        return explicit
    here = Path(__file__).resolve().parents[2]
    for preset in ("default",):
        candidate = here / "build" / preset / "tools" / "qmsim" / "qmsim"
        if candidate.exists():
            return str(candidate)
    found = shutil.which("qmsim")
    if not found:
        pytest.skip("qmsim not built")
    return found


class Sim:
    """A running emulator: its port, its root directory and its layout."""

    def __init__(self, args: List[str], password: str = PASSWORD) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="qmapi-py-"))
        env = dict(os.environ, QMSIM_PASSWORD=password)
        # Diagnostics go to a file: a pipe nobody reads could fill and stall it.
        self.errors = open(self.root / "stderr", "w+")
        self.proc = subprocess.Popen(
            [qmsim_path(), "--root", str(self.root / "fs"), "--port", "0", "--listen", "127.0.0.1",
             *args],
            stdout=subprocess.PIPE, stderr=self.errors, env=env, text=True)
        self.layout = {}
        assert self.proc.stdout is not None
        # The emulator prints its port and layout, then waits; bounded by
        # the emulator's own start-up (it exits on a failure).
        for _ in range(6):
            line = self.proc.stdout.readline()
            if not line:
                self.proc.wait(timeout=10)
                self.errors.seek(0)
                raise RuntimeError("qmsim did not start: " + self.errors.read())
            m = re.match(r"qmsim listening on \S+ port (\d+)", line)
            if m:
                self.port = int(m.group(1))
            else:
                key, _, value = line.strip().partition(" ")
                self.layout[key] = value

    def local(self, name: str) -> str:
        """The file on this machine behind `name` in the emulator's root."""
        return self.layout["root"] + "/" + name.lstrip("/")

    @staticmethod
    def remote(fw, name: str) -> str:
        """The firewall's path of `name` in the emulator's root: the root
        may be the firewall's "/" (commands in a private view) or a
        directory in it, with a drive letter on NT."""
        return fw.info.install_dir.rsplit("/", 1)[0] + "/" + name.lstrip("/")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc.stdout:
            self.proc.stdout.close()
        self.errors.close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def make_sim() -> Iterator:
    """Starts emulators with the given options; stops them all afterwards."""
    sims: List[Sim] = []

    def start(*args: str, password: str = PASSWORD) -> Sim:
        sim = Sim(list(args), password)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


# Both personalities, each with both protection modes.
VARIANTS = [
    pytest.param(("--system", "unix"), id="unix-password"),
    pytest.param(("--system", "nt"), id="nt-password"),
    pytest.param(("--system", "unix", "--negotiate", "D"), id="unix-negotiated"),
    pytest.param(("--system", "nt", "--negotiate", "R"), id="nt-negotiated"),
]


@pytest.fixture(params=VARIANTS)
def sim(request, make_sim) -> Sim:
    return make_sim(*request.param)
