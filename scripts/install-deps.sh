#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, quietly.  Safe to run again.
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl valgrind
  clang-14 libclang-rt-14-dev bubblewrap pybind11-dev python3-pybind11 python3-dev python3-pytest
  python3-venv python3-setuptools python3-wheel python3-mypy)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
