#!/usr/bin/env python3
"""Backs up a set of files from many firewalls in parallel, into
DIR/HOST/..., each file whole or not at all.

usage: QMAPI_PASSWORD=... backup.py DIR HOST[:PORT]... -- REMOTE-FILE...
"""
from __future__ import annotations

import concurrent.futures
import os
import sys
from typing import List, Tuple

import qmapi


def backup(spec: str, password: str, files: List[str], into: str) -> Tuple[str, List[str]]:
    host, port = qmapi.split_host(spec)
    problems: List[str] = []
    target = os.path.join(into, spec.translate(str.maketrans(":", "_", "[]")))
    os.makedirs(target, exist_ok=True)
    try:
        with qmapi.connect(host, password, port=port, timeout=30) as fw:
            for remote in files:
                local = os.path.join(target, remote.replace("\\", "/").lstrip("/").replace("/", "_"))
                try:
                    fw.pull(remote, local)
                except FileNotFoundError:
                    problems.append(f"{remote}: not on the firewall")
                except ConnectionError:
                    raise
                except OSError as e:
                    problems.append(f"{remote}: {e}")
    except qmapi.Error as e:
        problems.append(str(e))
    return spec, problems


def main() -> int:
    if "--" not in sys.argv or len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index("--")
    into, hosts, files = sys.argv[1], sys.argv[2:split], sys.argv[split + 1:]
    password = os.environ.get("QMAPI_PASSWORD", "")
    failed = False
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        try:
            for spec, problems in pool.map(lambda h: backup(h, password, files, into), hosts):
                for p in problems:
                    print(f"{spec}: {p}", file=sys.stderr)
                failed |= bool(problems)
                print(f"{spec}: {'incomplete' if problems else 'done'}")
        except KeyboardInterrupt:
            # Ctrl-C reaches this thread only: the pulls of the others end
            # now (leaving no partial file) instead of running to the end.
            qmapi.cancel_all()
            raise
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
