#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them (Release, in
# build/package), installs them with apt-get, builds the describe example
# out of the tree against the installed library twice (its CMake project
# with find_package, and g++ with pkg-config), runs both and the installed
# qmc against the installed qmsim on a free loopback port, checks the
# versions and the man page, and removes the packages again, so that the
# machine is left as it was.  About a minute with a warm ccache (the
# Release build and the apt-get runs), a few minutes cold.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/qmsim.sh
. scripts/lib/qmsim.sh

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

bash scripts/install-deps.sh
cmake --preset package >/dev/null
cmake --build --preset package
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)

rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
mapfile -t debs < <(ls build/package/*.deb)
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb --field "$deb" Package)")
  printf '%-44s %8s KiB  Depends: %s\n' "$(basename "$deb")" "$(($(stat -c %s "$deb") / 1024))" \
    "$(dpkg-deb --field "$deb" Depends)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qmapi-package-test.XXXXXX")
sim_pid=''
installed=0
cleanup() {
  local status=$?
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then
    $sudo apt-get purge -y -qq "${packages[@]}" >/dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# What the packages need comes from Debian's archive; the packages themselves
# are never left half-installed: the clean-up purges whatever got in.
installed=1
$sudo apt-get install -y -qq "${debs[@]/#/./}" >/dev/null
installed_now=$(dpkg-query -W -f '${Package} ${Version}\n' "${packages[@]}")
echo "$installed_now"

fail() { echo "package-test: $*" >&2; exit 1; }
got=$(timeout 10 qmc --version) || fail "qmc --version failed"
[ "$got" = "qmc $version" ] || fail "qmc --version says '$got', not $version"
got=$(timeout 10 qmsim --version) || fail "qmsim --version failed"
[ "$got" = "qmsim $version" ] || fail "qmsim --version says '$got', not $version"
[ "$(pkg-config --modversion qmapi)" = "$version" ] || fail "pkg-config has another version"
if printf '%s\n' "${packages[@]}" | grep -qx python3-qmapi; then
  got=$(cd / && /usr/bin/python3 -c 'import qmapi; print(qmapi.__version__)')
  [ "$got" = "$version" ] || fail "the Python package says $got"
fi
# The man page, once the tools package carries one.
if dpkg -L qmapi-tools | grep -q '/man1/qmc\.1'; then
  timeout 30 man -w qmc >/dev/null || fail "man -w qmc finds no page"
fi

# The example built out of the tree, twice, against the installed files
# only (nothing of this repository's build on the paths).
cp examples/cpp/*.cpp examples/cpp/*.h examples/cpp/CMakeLists.txt "$work/"
cmake -S "$work" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" --target example_describe >/dev/null
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -o "$work/describe-pc" "$work/describe.cpp" $(pkg-config --cflags --libs qmapi)
for program in "$work/cmake-build/describe" "$work/describe-pc"; do
  ldd "$program" | grep -Eq "libqmapi\.so\.1 => (/usr)?/lib/" || fail "$program does not use the installed library"
done

# The installed emulator on a free loopback port.
export NORDACONFIGDIR="$work/config" NORDALOGDIR="$work/config"
mkdir -p "$work/config" "$work/root"
(umask 077 && echo 'package test' >"$work/password")
qmsim_start "$work/qmsim.out" qmsim --root "$work/root" --password-file "$work/password" \
  --hostname fw-package || fail "the installed qmsim did not start"

for program in "$work/cmake-build/describe" "$work/describe-pc"; do
  out=$(timeout 60 "$program" --password-file "$work/password" "127.0.0.1:$port") ||
    fail "$program ended with status $?"
  grep -q '^host name *fw-package' <<<"$out" || fail "$program printed: $out"
done
out=$(QMC_PASSWORD='package test' QMC_PROFILE=/dev/null timeout 60 qmc --host "127.0.0.1:$port" info) ||
  fail "qmc info ended with status $?"
grep -q 'fw-package' <<<"$out" || fail "qmc info printed: $out"

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=''
installed=0
$sudo apt-get purge -y -qq "${packages[@]}" >/dev/null
for p in "${packages[@]}"; do
  if dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then fail "$p is still installed"; fi
done
[ ! -e /usr/lib/python3/dist-packages/qmapi ] || fail "/usr/lib/python3/dist-packages/qmapi is left"
echo "package-test: ${#debs[@]} packages built, installed, used and removed"
