#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, quietly.  Safe to run again.
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl valgrind
  clang-14 libclang-rt-14-dev bubblewrap pybind11-dev python3-pybind11 python3-dev python3-pytest
  python3-venv python3-setuptools python3-wheel python3-mypy doxygen
  groff-base openssh-client dpkg-dev pkg-config man-db)
# Installed without their recommendations (ansible-core recommends the whole
# set of community collections).
lean=(ansible-core)
# The tests of reaching firewalls through ssh run a private sshd on loopback.
lean+=(openssh-server)
# The Windows cross-build and the emulator that runs its programs (some
# 700 MB): only with the argument "windows" (scripts/test.sh windows).
if [ "${1:-}" = windows ]; then
  packages+=(g++-mingw-w64-x86-64-posix)
  lean+=(wine64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
missing_lean=()
for p in "${lean[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing_lean+=("$p")
done
if ((${#missing[@]} + ${#missing_lean[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  if ((${#missing[@]})); then $sudo apt-get install -y -qq "${missing[@]}" >/dev/null; fi
  if ((${#missing_lean[@]})); then
    $sudo apt-get install -y -qq --no-install-recommends "${missing_lean[@]}" >/dev/null
  fi
fi
