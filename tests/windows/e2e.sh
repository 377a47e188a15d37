#!/usr/bin/env bash
# End to end across platforms: the Windows qmc.exe, run by wine64, against
# the Linux emulator on a free loopback port, in the password mode and with
# key negotiation (RC2 and DES): info, push, pull (plain and segmented),
# exec and log show; then two firewalls at once; then e2e_qmsim.sh, the
# Linux qmc against qmsim.exe.  Arguments: the Windows build directory and
# the Linux one (default build/windows and build/default), which hold
# qmc.exe, qmsim.exe, qmsim and qmc.  Prints one line per check; status 1
# when any fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/lib/qmsim.sh
. scripts/lib/qmsim.sh
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/default}")
qmc_exe="$win/bin/qmc.exe"
qmsim="$lin/tools/qmsim/qmsim"
wine=${QMAPI_WINE64:-/usr/lib/wine/wine64}
for f in "$qmc_exe" "$win/bin/qmapi.dll" "$qmsim" "$wine"; do
  [ -e "$f" ] || { echo "e2e: missing $f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qmapi-win-e2e.XXXXXX")
sim_pid='' first_pid=''
cleanup() {
  for pid in $sim_pid $first_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all WINEPREFIX="$win/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
export NORDACONFIGDIR="$work/config" NORDALOGDIR="$work/config"
mkdir -p "$work/config" "$work/local"
(umask 077 && head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password")
export QMC_PASSWORD
QMC_PASSWORD=$(cat "$work/password")
head -c 200000 /dev/urandom >"$work/local/small.bin"
head -c 3000000 /dev/urandom >"$work/local/large.bin"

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

start_sim() {  # start_sim [qmsim options]: a fresh firewall, its port in $port
  rm -rf "$work/root"
  qmsim_start "$work/sim.out" "$qmsim" --root "$work/root" --password-file "$work/password" \
    --log-rate 20 "$@" || { echo "e2e: qmsim did not start" >&2; exit 1; }
}

stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=''
}

# qmc.exe runs in the scratch directory (drive Z: of wine), so that the local
# paths are relative.
qmcw() { (cd "$work/local" && timeout 120 "$wine" "$qmc_exe" --host "127.0.0.1:$port" --timeout 30 "$@"); }

round_trip() {  # round_trip FILE [pull options]
  local file=$1
  shift
  rm -f "$work/local/back.bin"
  qmcw push "$file" "fw/state/$file" && qmcw pull "$@" "fw/state/$file" back.bin &&
    cmp "$work/local/$file" "$work/local/back.bin"
}

exec_output() { [ "$(qmcw exec -o -- echo windows says hello | head -n 1)" = "windows says hello" ]; }
log_show() { [ "$(qmcw log show --count 5 | wc -l)" -eq 5 ]; }
info_json() { qmcw --json info | grep -q '"state_name":"connected"'; }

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
  stop_sim
done

# Two firewalls at once: Windows serves them in turn and gathers each one's
# output as the POSIX build gathers its children's.
fleet_json() {
  local out
  out=$(cd "$work/local" && timeout 120 "$wine" "$qmc_exe" --hosts "$work/fleet" --timeout 30 --json \
    exec -o -- echo hi)
  [ "$(grep -o '"output":"hi\\n"' <<<"$out" | wc -l)" -eq 2 ]
}
start_sim
first=$port first_pid=$sim_pid
mv "$work/root" "$work/root1"
start_sim
printf '127.0.0.1:%s\n127.0.0.1:%s\n' "$first" "$port" >"$work/fleet"
check "password: two firewalls" fleet_json
stop_sim
kill "$first_pid" 2>/dev/null || true
wait "$first_pid" 2>/dev/null || true
first_pid=''

# The other way round: the Linux qmc against qmsim.exe under wine.
bash tests/windows/e2e_qmsim.sh "$win" "$lin" || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures checks failed" >&2
  exit 1
fi
echo "e2e: all checks passed"
