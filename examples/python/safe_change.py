#!/usr/bin/env python3
"""Changes a configuration file safely: under the configuration lock, with a
backup copy on the firewall, replaced in one step, and restored when the
gateway does not take the new configuration.

usage: QMAPI_PASSWORD=... safe_change.py HOST[:PORT] LOCAL-FILE REMOTE-FILE
"""
from __future__ import annotations

import os
import sys

import qmapi


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, port = qmapi.split_host(sys.argv[1])
    local, remote = sys.argv[2], sys.argv[3]
    try:
        with qmapi.connect(host, os.environ.get("QMAPI_PASSWORD", ""),
                           port=port) as fw, fw.lock():
            backup = remote + ".before"
            had_old = fw.exists(remote)
            if had_old:
                fw.copy(remote, backup)
            fw.push(local, remote)
            try:
                fw.gateway.reconfigure()
            except qmapi.Error:
                if had_old:
                    fw.move(backup, remote)
                    fw.gateway.reconfigure()
                raise
            print(f"{remote} changed; the old one is {backup}" if had_old else f"{remote} created")
    except qmapi.LockHeldError as e:
        print(f"not changed: {e.holder} holds the configuration lock", file=sys.stderr)
        return 1
    except qmapi.Error as e:
        print(f"not changed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
