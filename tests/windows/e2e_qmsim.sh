#!/usr/bin/env bash
# End to end across platforms, the other way round from e2e.sh: the Linux
# qmc against the Windows qmsim.exe, run by wine64, on a free loopback port,
# in the password mode and with key negotiation (RC2 and DES): info, push,
# pull (plain and segmented), exec and log show, and the Windows NT
# personality's info, files and exec; each emulator is stopped
# with Ctrl-C (wine hands SIGINT to the console's handler) and must end with
# status 0.  Arguments: the Windows build directory and the Linux one
# (default build/windows and build/default), which hold qmsim.exe and qmc.
# Prints one line per check; status 1 when any fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/lib/qmsim.sh
. scripts/lib/qmsim.sh
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/default}")
qmsim_exe="$win/bin/qmsim.exe"
qmc="$lin/tools/qmc/qmc"
wine=${QMAPI_WINE64:-/usr/lib/wine/wine64}
for f in "$qmsim_exe" "$qmc" "$wine"; do
  [ -e "$f" ] || { echo "e2e-qmsim: missing $f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qmapi-win-e2e-qmsim.XXXXXX")
sim_pid=''
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all WINEPREFIX="$win/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
export NORDACONFIGDIR="$work/config" NORDALOGDIR="$work/config"
mkdir -p "$work/config" "$work/local"
(umask 077 && head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password")
export QMC_PASSWORD
QMC_PASSWORD=$(cat "$work/password")
# Wine's sockets carry well under 1 MB/s: sizes that show the blocks and the
# segments without long waits.
head -c 100000 /dev/urandom >"$work/local/small.bin"
head -c 600000 /dev/urandom >"$work/local/large.bin"

failures=0
check() {  # check NAME COMMAND...: runs the command, prints ok or FAIL
  local name=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok    $name"
  else
    echo "FAIL  $name"
    sed 's/^/      /' "$work/out" | head -n 20
    failures=$((failures + 1))
  fi
}

# qmsim_start runs its program in the background and takes that process's
# id: exec makes it wine's own.
qmsim_wine() { exec "$wine" "$qmsim_exe" "$@"; }

start_sim() {  # start_sim [qmsim options]: a fresh firewall, its port in $port
  rm -rf "$work/root"
  qmsim_start "$work/sim.out" qmsim_wine --root "Z:$work/root" --password-file "Z:$work/password" \
    --log-rate 20 "$@" || { echo "e2e-qmsim: qmsim.exe did not start" >&2; exit 1; }
}

# Ctrl-C ends the emulator with status 0 within 10 s.
stop_sim() {
  local status=0
  kill -INT "$sim_pid"
  for _ in $(seq 1 100); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$sim_pid" 2>/dev/null; then
    echo "qmsim.exe still running after Ctrl-C"
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=''
    return 1
  fi
  wait "$sim_pid" || status=$?
  sim_pid=''
  [ "$status" -eq 0 ] || { echo "qmsim.exe ended with status $status"; return 1; }
}

qmcl() { (cd "$work/local" && timeout 120 "$qmc" --host "127.0.0.1:$port" --timeout 30 "$@"); }

round_trip() {  # round_trip FILE [pull options]
  local file=$1
  shift
  rm -f "$work/local/back.bin"
  qmcl push "$file" "fw/state/$file" && qmcl pull "$@" "fw/state/$file" back.bin &&
    cmp "$work/local/$file" "$work/local/back.bin"
}

# cmd.exe ends its lines with CR LF.
exec_output() {
  [ "$(qmcl exec -o -- echo linux asks windows | head -n 1 | tr -d '\r')" = "linux asks windows" ]
}
log_show() { [ "$(qmcl log show --count 5 | wc -l)" -eq 5 ]; }
info_json() { qmcl --json info | grep -q '"state_name":"connected"'; }

for mode in password negotiated-rc2 negotiated-des; do
  case $mode in
    password) start_sim ;;
    negotiated-rc2) start_sim --negotiate R ;;
    negotiated-des) start_sim --negotiate D ;;
  esac
  sleep 0.3  # a few log records
  check "$mode: info" info_json
  check "$mode: push and pull" round_trip small.bin
  check "$mode: push and segmented pull" round_trip large.bin --segments 4
  check "$mode: exec" exec_output
  check "$mode: log show" log_show
  check "$mode: Ctrl-C stops qmsim.exe" stop_sim
done

# The Windows NT personality: its built-in interpreter, CR LF text files.
nt_exec() {
  [ "$(qmcl exec -o -- cmd /c echo nt says hello | head -n 1 | tr -d '\r' | sed 's/ *$//')" = "nt says hello" ]
}
nt_info() { qmcl --json info | grep -q '"system":"windows-nt"'; }
start_sim --system nt
check "nt: info" nt_info
check "nt: push and pull" round_trip small.bin
check "nt: exec" nt_exec
check "nt: Ctrl-C stops qmsim.exe" stop_sim

if [ "$failures" -ne 0 ]; then
  echo "e2e-qmsim: $failures checks failed" >&2
  exit 1
fi
echo "e2e-qmsim: all checks passed"
