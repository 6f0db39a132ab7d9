#!/usr/bin/env bash
# Runs both logger benchmarks: the host one (the logger against spdlog and a
# bare write(2) loop) and the Windows one under Wine in a throwaway prefix
# (the file writer against a bare WriteFile loop). Builds what is missing in
# the presets host and win32 first. Arguments go to the host benchmark.
#
#   bench/logger_bench.sh [--lines N] [--rounds R] [--only NAME] [--threads T]
#   KM_BENCH_WIN32_ARGS="--lines 50000" bench/logger_bench.sh
set -euo pipefail

# Wine takes its code page from the locale (non-ASCII temp paths).
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then export LC_ALL=C.UTF-8; fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

for preset in host win32; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
done
cmake --build --preset host --target logger_bench >/dev/null
cmake --build --preset win32 --target logger_bench_win32 >/dev/null

echo "== host: build/host/bench/logger_bench $*"
build/host/bench/logger_bench "$@"

WINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/km-bench-wine.XXXXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINE_DIR"
}
trap cleanup EXIT
export WINEPREFIX=$WINE_DIR WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
timeout 180 wineboot -i </dev/null >/dev/null 2>&1
timeout 60 wineserver -w >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
# shellcheck disable=SC2086  # the arguments are words on purpose
echo "== win32 under $(wine --version): logger_bench_win32.exe ${KM_BENCH_WIN32_ARGS:-}"
wine build/win32/bench/logger_bench_win32.exe ${KM_BENCH_WIN32_ARGS:-} </dev/null
