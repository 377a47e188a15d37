# shellcheck shell=bash
# Sourced by the scripts that start an emulator for a session of their own.
#
# qmsim_start OUT PROGRAM [QMSIM OPTIONS...]
# Starts PROGRAM (a qmsim) on a free loopback port with its output in OUT,
# and waits up to 10 s for the line that names the port.  Sets sim_pid and
# port.  On failure it prints OUT to standard error and returns 1, leaving
# the caller's own message and clean-up to it.
qmsim_start() {
  local out=$1 program=$2
  shift 2
  "$program" --port 0 "$@" >"$out" 2>&1 &
  sim_pid=$!
  port=''
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^qmsim listening on .* port \([0-9]*\)$/\1/p' "$out")
    [ -n "$port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2
  return 1
}
