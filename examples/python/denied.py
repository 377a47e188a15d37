#!/usr/bin/env python3
"""Follows a firewall's log and prints the denied connections as they
happen, until Ctrl-C.

usage: QMAPI_PASSWORD=... denied.py HOST[:PORT] [WORD]   (WORD: "denied")
"""
from __future__ import annotations

import os
import sys

import qmapi


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    host, port = qmapi.split_host(sys.argv[1])
    word = sys.argv[2] if len(sys.argv) > 2 else "denied"
    try:
        with qmapi.connect(host, os.environ.get("QMAPI_PASSWORD", ""),
                           port=port) as fw:
            for record in fw.log().follow():
                if word in record.text.lower():
                    print(f"{record.time:%Y-%m-%d %H:%M:%S} {record.component}: {record.text.rstrip()}",
                          flush=True)
    except KeyboardInterrupt:
        return 0
    except qmapi.Error as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
