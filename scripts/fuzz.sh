#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each on its seed corpus for a
# bounded time.  New inputs go to a scratch directory, never into
# fuzz/corpus/; a crash leaves its input there and fails the script.
#
#   bash scripts/fuzz.sh [SECONDS-PER-TARGET [TARGET...]]   (default 15, all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
shift || true
repo=$(pwd)
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all | tail -n 1

if (($#)); then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qmapi-fuzz.XXXXXX")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/new" "$work/$t/crash"
  if ! "$repo/build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$t/crash/" \
      "$work/$t/new" "$repo/fuzz/corpus/$t" >"$work/$t/log" 2>&1; then
    echo "fuzz_$t: FAILED (log and input in $work/$t)"
    tail -n 40 "$work/$t/log"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
  cov=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$work/$t/log" | tail -n 1 | grep -o 'cov: [0-9]* ft: [0-9]*')
  echo "fuzz_$t: ${runs:-?} runs, $cov"
done
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
