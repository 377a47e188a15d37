#!/usr/bin/env bash
# The C++ examples end to end: each program against an emulated firewall on
# a free loopback port, its exit status and what it printed, one row per
# case.  Every run is bounded in time; the emulator is stopped on exit.
#
#   cpp_examples.sh QMSIM EXAMPLES-DIR
set -euo pipefail
# shellcheck source=scripts/lib/qmsim.sh
. "$(dirname "$0")/../../scripts/lib/qmsim.sh"
qmsim=$1
bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qmapi-examples.XXXXXX")
sim_pid=''
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The library's diagnostic log goes to the scratch directory.
export NORDACONFIGDIR="$work/config" NORDALOGDIR="$work/config"
mkdir -p "$work/config" "$work/root" "$work/local"
(umask 077 && echo 'examples password' >"$work/password")
root="$work/root"

if ! qmsim_start "$work/qmsim.out" "$qmsim" --root "$root" --password-file "$work/password" \
  --hostname fw-examples --log-rate 20; then
  echo "the emulator did not start" >&2
  exit 1
fi
fw="127.0.0.1:$port"
state="$root/fw/state"
# Nothing listens on port 1 of the loopback interface.
closed=1

head -c 200000 /dev/urandom >"$state/big.bin"
printf 'permit tcp from any to any port 443\n' >"$work/local/rules.new"
printf 'deny all\n' >"$state/rules.conf"

failures=0
# run NAME STATUS TEXT PROGRAM ARGS...: the program must end with STATUS
# within 60 seconds and print TEXT (on either stream; "" for no check).
run() {
  local name=$1 want=$2 text=$3 program=$4
  shift 4
  local status=0
  QMAPI_PASSWORD=${PASSWORD-examples password} timeout 60 "$bin/$program" "$@" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" "$work/out" "$work/err"; }; then
    echo "FAIL $name: status $status (want $want), text '$text'" >&2
    sed 's/^/  out: /' "$work/out" >&2
    sed 's/^/  err: /' "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

#   name                   status  text                        program and arguments
run describe               0 "host name    fw-examples"        describe "$fw"
run describe-file-password 0 "system       unix"               describe --password-file "$work/password" "$fw"
PASSWORD=wrong \
run describe-bad-password  4 "password was not accepted"       describe "$fw"
run describe-refused       3 "Connection refused"              describe "127.0.0.1:$closed"
run describe-usage         2 "usage: describe"                 describe
run describe-bad-port      2 "usage: describe"                 describe "127.0.0.1:70000"
PASSWORD='' \
run describe-empty-pw      4 "password was not accepted"       describe "$fw"
run pull                   0 "100%"                            pull "$fw" /fw/state/big.bin "$work/local/big.bin"
run pull-missing           1 "No such file or directory"       pull "$fw" /fw/state/none "$work/local/none"
run pull-local-dir-missing 1 "cannot write $work/nodir/x"      pull "$fw" /fw/state/big.bin "$work/nodir/x"
run denied                 0 "Denied packet"                   denied --count 2 --seconds 30 "$fw"
# Only the denied records, and no more than asked for.
if [ "$(grep -c . "$work/out")" -ne 2 ] || grep -q 'accepted' "$work/out"; then
  echo "FAIL denied: printed other records" >&2; sed 's/^/  out: /' "$work/out" >&2; failures=$((failures + 1))
fi
run denied-bad-count       2 "usage: denied"                   denied --count x "$fw"
run change-config          0 "the gateway took it"             change_config "$fw" "$work/local/rules.new" /fw/state/rules.conf
run change-config-no-local 1 "No such file or directory"       change_config "$fw" "$work/local/none" /fw/state/rules.conf

# What the rows above left behind.
cmp -s "$work/local/big.bin" "$state/big.bin" || { echo "FAIL pull: the copy differs" >&2; failures=$((failures + 1)); }
cmp -s "$work/local/rules.new" "$state/rules.conf" || { echo "FAIL change-config: not replaced" >&2; failures=$((failures + 1)); }
[ "$(cat "$state/rules.conf.before")" = "deny all" ] || { echo "FAIL change-config: no copy of the old file" >&2; failures=$((failures + 1)); }
[ ! -e "$state/lockfile.pk" ] || { echo "FAIL change-config: the lock was not released" >&2; failures=$((failures + 1)); }

# Someone else holds the lock: nothing changes.
echo 'elsewhere 4242 1000' >"$state/lockfile.pk"
printf 'other\n' >"$work/local/other"
run change-config-locked   1 "process 4242 on elsewhere holds" change_config "$fw" "$work/local/other" /fw/state/rules.conf
cmp -s "$work/local/rules.new" "$state/rules.conf" || { echo "FAIL change-config-locked: changed anyway" >&2; failures=$((failures + 1)); }
[ "$(cat "$state/lockfile.pk")" = 'elsewhere 4242 1000' ] || { echo "FAIL change-config-locked: lock touched" >&2; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
