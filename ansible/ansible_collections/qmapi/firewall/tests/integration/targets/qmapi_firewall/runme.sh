#!/usr/bin/env bash
# Needs QMSIM (the emulator) and a PYTHONPATH that imports qmapi; see run.py.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
