#!/usr/bin/env bash
# Installs what the build needs (Debian 12), configures, builds and runs the
# test suite.  The optional argument names a CMake preset: default, asan, tsan,
# windows (cross-built with MinGW-w64, tests under wine64);
# further arguments go to the CMake configure step (CI: -DQMAPI_WERROR=ON).
# QMAPI_CTEST_ARGS, when set, narrows the ctest run (CI: a subset of the
# Windows tests, e.g. "-L support|security|windows|protocol").
set -euo pipefail
preset="${1:-default}"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh "$preset"
cmake --preset "$preset" "${@:2}" >/dev/null
cmake --build --preset "$preset"
# shellcheck disable=SC2086 # the arguments are words on purpose
ctest --preset "$preset" ${QMAPI_CTEST_ARGS:-}
# Windows: the tests above ran under wine; then the Windows qmc.exe against
# the Linux emulator (built in build/default) in each protection mode, and
# the Linux qmc against qmsim.exe.
if [ "$preset" = windows ]; then
  cmake --preset default "${@:2}" >/dev/null
  cmake --build --preset default --target qmsim qmc
  bash tests/windows/e2e.sh build/windows build/default
fi
# The Python package's suite, when this preset built the package (not under
# the sanitizers); pytest's status 5 means it found no tests.
if [ -d "build/$preset/python/qmapi" ]; then
  status=0
  PYTHONPATH="$PWD/build/$preset/python" QMSIM="$PWD/build/$preset/tools/qmsim/qmsim" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
  # The examples type-check strictly against the package's annotations and stubs.
  MYPYPATH="$PWD/build/$preset/python" /usr/bin/python3 -m mypy --strict --no-incremental \
    --cache-dir=/dev/null examples/python
fi
# The Ansible collection: sanity tests that run offline, ansible-doc, the
# tarball built and installed, and playbooks against emulated firewalls
# (about 130 s of processor time, most of it ansible-playbook starting forks;
# 5 minutes of wall time on 2 busy cores),
# then the example playbooks' syntax.
if [ -d "build/$preset/python/qmapi" ]; then
  QMSIM="$PWD/build/$preset/tools/qmsim/qmsim" PYTHONPATH="$PWD/build/$preset/python" \
    bash ansible/ansible_collections/qmapi/firewall/tests/integration/targets/qmapi_firewall/runme.sh
  (cd examples/ansible && ANSIBLE_COLLECTIONS_PATH="$PWD/../../ansible" \
    ansible-playbook --syntax-check facts_report.yml push_rules.yml backup_state.yml kill_connections.yml >/dev/null)
fi
