#!/usr/bin/env python3
"""Throughput of the Python package against the C++ library, on loopback
emulators.  Prints ratio lines:

  ratio python_pull_vs_cpp VALUE target >= 0.95     64 MiB pull, Python / C++
  ratio python_8_threads_vs_1 VALUE target >= 1.3   8 emulators on 8 threads / 1 thread

Run from the source tree after the default build:
  PYTHONPATH=build/default/python /usr/bin/python3 bench/python_bench.py
"""
from __future__ import annotations

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

import qmapi  # noqa: E402
from conftest import PASSWORD, Sim  # noqa: E402

BUILD = Path(os.environ.get("QMAPI_BUILD", HERE.parent / "build" / "default"))
os.environ.setdefault("QMSIM", str(BUILD / "tools" / "qmsim" / "qmsim"))
TIMER = BUILD / "python" / "qmapi_pull_timer"
BIG = 64 << 20
SMALL = 16 << 20
ROUNDS = 3


def write(path: str, size: int) -> None:
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def python_pull(sim: Sim, remote: str, local: str) -> float:
    with qmapi.connect("127.0.0.1", PASSWORD, port=sim.port, timeout=60) as fw:
        start = time.perf_counter()
        fw.pull(remote, local)
        return time.perf_counter() - start


def cpp_pull(sim: Sim, remote: str, local: str) -> float:
    out = subprocess.run([str(TIMER), "127.0.0.1", str(sim.port), remote, local],
                         env=dict(os.environ, QMAPI_PASSWORD=PASSWORD), capture_output=True,
                         text=True, timeout=300, check=True)
    return float(out.stdout)


def remote_of(sim: Sim, name: str) -> str:
    with qmapi.connect("127.0.0.1", PASSWORD, port=sim.port, timeout=30) as fw:
        return Sim.remote(fw, name)


def main() -> int:
    work = tempfile.mkdtemp(prefix="qmapi-bench-")
    sims = [Sim(["--system", "unix"]) for _ in range(8)]
    try:
        sim = sims[0]
        write(sim.local("big.bin"), BIG)
        remote = remote_of(sim, "big.bin")
        local = os.path.join(work, "big.bin")
        # The best of a few rounds each, interleaved, so that both see the
        # same machine.
        py, cpp = [], []
        for _ in range(ROUNDS):
            cpp.append(cpp_pull(sim, remote, local))
            py.append(python_pull(sim, remote, local))
        ratio = min(cpp) / min(py)
        print(f"# 64 MiB pull: C++ {BIG / min(cpp) / 1e6:.1f} MB/s, Python {BIG / min(py) / 1e6:.1f} MB/s")
        print(f"ratio python_pull_vs_cpp {ratio:.3f} target >= 0.95")

        for s in sims:
            write(s.local("small.bin"), SMALL)
        remotes = [remote_of(s, "small.bin") for s in sims]

        def one(i: int) -> float:
            return python_pull(sims[i], remotes[i], os.path.join(work, f"{i}.bin"))

        start = time.perf_counter()
        for i in range(8):
            one(i)
        serial = time.perf_counter() - start
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(one, range(8), timeout=600))
        parallel = time.perf_counter() - start
        print(f"# 8 x 16 MiB pulls: one thread {serial:.2f} s, 8 threads {parallel:.2f} s")
        print(f"ratio python_8_threads_vs_1 {serial / parallel:.3f} target >= 1.3")
    finally:
        for s in sims:
            s.stop()
        subprocess.run(["rm", "-rf", work], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
