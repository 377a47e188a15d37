#!/usr/bin/env bash
# Runs the Windows benchmark program of a windows-preset build under wine64.
#   bash bench/run_under_wine.sh [BUILD_DIR] [benchmark options...]
# e.g. bash bench/run_under_wine.sh build/windows --benchmark_filter=rem_read
# Wine's sockets move well under a MiB per second, so the data sizes are
# divided by QMAPI_BENCH_SHRINK (64 unless set; 1 for the full sizes, which
# take hours); the run ends after QMAPI_BENCH_TIMEOUT seconds (3600).  The
# figures measure wine, not Windows: the ratio lines are informative only.
set -euo pipefail
build="${1:-build/windows}"
shift $(($# > 0 ? 1 : 0))
program="$build/bin/qmapi_bench.exe"
if [ ! -f "$program" ]; then
  echo "no $program: build it with cmake --preset windows && cmake --build --preset windows --target qmapi_bench" >&2
  exit 2
fi
export QMAPI_BENCH_SHRINK="${QMAPI_BENCH_SHRINK:-64}"
export WINEDEBUG=-all WINEPREFIX="$(cd "$build" && pwd)/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
exec timeout "${QMAPI_BENCH_TIMEOUT:-3600}" /usr/lib/wine/wine64 "$program" "$@"
