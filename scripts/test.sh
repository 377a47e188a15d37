#!/usr/bin/env bash
# Installs what the build needs (Debian 12), configures, builds and runs the
# test suite.  The optional argument names a CMake preset: default, asan, tsan;
# further arguments go to the CMake configure step (CI: -DQMAPI_WERROR=ON).
set -euo pipefail
preset="${1:-default}"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset "$preset" "${@:2}" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
