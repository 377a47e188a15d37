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
# The benchmark harness for the Windows build: Debian's source package of the
# version the Linux build links (libbenchmark-dev), fetched with apt, which
# checks it against the archive's signed index, and unpacked once into a
# cache outside the source tree (QMAPI_CACHE_DIR, default
# ~/.cache/qmapi), where the windows preset's CMake finds it.
if [ "${1:-}" = windows ]; then
  cache="${QMAPI_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qmapi}"
  version="$(dpkg-query -W -f='${Version}' libbenchmark-dev)"
  upstream="${version%-*}"
  if [ ! -f "$cache/benchmark-$upstream/CMakeLists.txt" ]; then
    fetch="$cache/benchmark-fetch"
    rm -rf "$fetch"
    mkdir -p "$fetch/lists/partial"
    suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
    echo "deb-src http://deb.debian.org/debian $suite main" >"$fetch/sources.list"
    apt_options=(-qq -o "Dir::Etc::SourceList=$fetch/sources.list" -o Dir::Etc::SourceParts=/nonexistent
      -o "Dir::State::Lists=$fetch/lists")
    # As root, apt's download user cannot write to a private cache.
    [ "$(id -u)" -ne 0 ] || apt_options+=(-o APT::Sandbox::User=root)
    apt-get "${apt_options[@]}" update >/dev/null
    (cd "$fetch" && apt-get "${apt_options[@]}" source --download-only "benchmark=$version" >/dev/null)
    # dpkg-source checks the files against the .dsc's checksums; it also
    # says it has no key for the maintainer's signature, which is why its
    # output is shown only when it fails (apt checked the archive's).
    rm -rf "$cache/.benchmark-$upstream.part"
    if ! out="$(dpkg-source -x "$fetch/benchmark_$version.dsc" "$cache/.benchmark-$upstream.part" 2>&1)"; then
      echo "$out" >&2
      exit 1
    fi
    mv "$cache/.benchmark-$upstream.part" "$cache/benchmark-$upstream"
    rm -rf "$fetch" "$cache/benchmark_$upstream.orig.tar."*
  fi
fi
