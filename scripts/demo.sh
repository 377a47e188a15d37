#!/usr/bin/env bash
# The main job, in one command: installs what is missing (Debian 12), builds
# qmc and the qmsim emulator, starts the emulator on a free loopback port
# with a sample firewall and a growing log, runs a short qmc session against
# it, and stops the emulator again.  Everything it makes lives in a scratch
# directory that is removed at the end (QMC_DEMO_KEEP=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/qmsim.sh
. scripts/lib/qmsim.sh
repo=$(pwd)

if [ -t 1 ]; then
  bold=$'\033[1m' dim=$'\033[2m' reset=$'\033[0m'
else
  bold='' dim='' reset=''
fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$reset"; }

say "Installing what is missing and building qmc and qmsim (first time: a few minutes)"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qmc qmsim | tail -n 1

bin="$repo/build/default/tools"
work=$(mktemp -d "${TMPDIR:-/tmp}/qmc-demo.XXXXXX")
sim_pid=''
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if [ "${QMC_DEMO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The library's own diagnostic log goes to the scratch directory, not to the
# product's system-wide location.
export NORDACONFIGDIR="$work/config" NORDALOGDIR="$work/config"
mkdir -p "$work/config" "$work/firewall" "$work/local"
(umask 077 && head -c 18 /dev/urandom | base64 >"$work/password")

# A sample firewall: the emulator lays out its directories in the root; the
# demo adds a rule file and a hosts table.
root="$work/firewall"
mkdir -p "$root/fw/state" "$root/etc"
cat >"$root/fw/state/rules.conf" <<'EOF'
# Rules of the demo firewall
permit tcp from 10.1.0.0/16 to any port 443
permit tcp from 10.1.0.0/16 to 10.9.0.25 port 25
deny   all from any to any
EOF
printf '127.0.0.1 localhost\n10.9.0.25 mail.example.com\n' >"$root/etc/hosts"

say "Starting the emulator on a free loopback port"
# --log-rate keeps the firewall's log growing, a few records a second.
if ! qmsim_start "$work/qmsim.out" "$bin/qmsim/qmsim" --root "$root" \
  --password-file "$work/password" --hostname fw-demo.example.com --log-rate 3; then
  echo "demo: the emulator did not start" >&2
  exit 1
fi
echo "qmsim listens on 127.0.0.1 port $port (root $root)"
sleep 1  # a few log records

# A profile names the firewall, so that "--host demo" is enough.
printf 'demo  127.0.0.1:%s  %s\n' "$port" "$work/password" >"$work/hosts"
export QMC_PROFILE="$work/hosts"
export PATH="$bin/qmc:$PATH"

run() {
  printf '\n%s$ %s%s\n' "$bold" "$*" "$reset"
  "$@"
}

cd "$work/local"
cp "$root/fw/state/rules.conf" rules.conf
echo "permit udp from 10.1.0.0/16 to 10.9.0.53 port 53" >>rules.conf

say "A short qmc session (profile $work/hosts names the firewall \"demo\")"
run qmc --host demo info
run qmc --host demo ls -l fw/state
run qmc --host demo push rules.conf fw/state/rules.new
run qmc --host demo pull fw/state/rules.new rules.back
if cmp -s rules.conf rules.back; then
  echo "${dim}round trip: rules.back is identical to rules.conf${reset}"
else
  echo "demo: the pulled file differs from the pushed one" >&2
  exit 1
fi
run qmc --host demo gateway start
run qmc --host demo gateway connections
run qmc --host demo log show --count 5
run qmc --host demo lock status

say "Stopping the emulator"
kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
sim_pid=''
echo "done; see README.md for pointing qmc at a real firewall"
