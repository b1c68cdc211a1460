#!/usr/bin/env bash
# The conversion benchmark: builds bvdbconf and bvdb in release mode, then
# times whole conversions against a durable copy of the same data.
#
#   bench/run.sh [SIZE ...]        sizes in packs of the full suite, 8 32 128
#                                  when none given
#
# Environment: BV_BENCH_SUITES (served,dense,full by default: the databases
# shaped as a server leaves them, warm and cold, and bvdb verify; the
# densely written ones, warm and cold; then the fully written ones),
# BV_BENCH_RUNS (pairs per case, at least 5; default 9), BV_BENCH_DIR (work folder, on the disk to measure; default
# <build dir>/bench-work), BV_BUILD_DIR (default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs, then what the benchmark itself runs: python3 and
# GNU time (for the conversion's peak resident memory).
bash tools/install-deps.sh python3 time

build="${BV_BUILD_DIR:-build-release}"
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j"$(nproc)" --target bvdbconf bvdb; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench: the build failed (log in $log)" >&2
  exit 1
fi

exec python3 bench/bench.py --build "$build" --work "${BV_BENCH_DIR:-$build/bench-work}" \
  --runs "${BV_BENCH_RUNS:-9}" --suites "${BV_BENCH_SUITES:-served,dense,full}" "$@"
