#!/usr/bin/env python3
"""Inventory of a fleet as JSON: each firewall's name, system, version and
paths, or the reason it could not be read.

usage: QMAPI_PASSWORD=... inventory.py HOST[:PORT]... > fleet.json
"""
from __future__ import annotations

import concurrent.futures
import dataclasses
import json
import os
import sys
from typing import Any, Dict

import qmapi


def describe(spec: str, password: str) -> Dict[str, Any]:
    host, port = qmapi.split_host(spec)
    try:
        with qmapi.connect(host, password, port=port, timeout=15) as fw:
            entry = dataclasses.asdict(fw.info)
            entry["gateway_up"] = fw.gateway.is_up()
            holder = fw.lock_holder()
            entry["locked_by"] = dataclasses.asdict(holder) if holder else None
            return entry
    except qmapi.Error as e:
        return {"error": type(e).__name__, "errno": e.errno, "message": str(e)}


def main() -> int:
    password = os.environ.get("QMAPI_PASSWORD", "")
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        entries = dict(zip(sys.argv[1:], pool.map(lambda s: describe(s, password), sys.argv[1:])))
    json.dump(entries, sys.stdout, indent=2, sort_keys=True)
    print()
    return 0 if all("error" not in e for e in entries.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
