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
# <build dir>/bench-work), BV_BUILD_DIR (default build-release),
# BV_BENCH_FS (a comma-separated list of filesystems, such as xfs,btrfs:
# as root with their mkfs, each run on a loop-mounted image of its own of
# BV_BENCH_IMAGE_GIB GiB, default 16, made in the build dir and removed
# afterwards; ext4 names the work folder's own filesystem).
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

bench() {
  python3 bench/bench.py --build "$build" --work "$1" \
    --runs "${BV_BENCH_RUNS:-9}" --suites "${BV_BENCH_SUITES:-served,dense,full}" "${@:2}"
}

if [[ -z "${BV_BENCH_FS:-}" ]]; then
  exec python3 bench/bench.py --build "$build" --work "${BV_BENCH_DIR:-$build/bench-work}" \
    --runs "${BV_BENCH_RUNS:-9}" --suites "${BV_BENCH_SUITES:-served,dense,full}" "$@"
fi

mnt=""
img=""
cleanup() {
  if [[ -n "$mnt" ]] && mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  [[ -n "$img" ]] && rm -f "$img"
  [[ -n "$mnt" ]] && rmdir "$mnt" 2>/dev/null || true
  mnt=""
  img=""
}
trap cleanup EXIT
IFS=, read -r -a filesystems <<<"$BV_BENCH_FS"
for fs in "${filesystems[@]}"; do
  echo "== filesystem: $fs"
  if [[ "$fs" == ext4 ]]; then
    bench "${BV_BENCH_DIR:-$build/bench-work}" "$@"
    continue
  fi
  if [[ $(id -u) -ne 0 ]] || ! command -v "mkfs.$fs" >/dev/null; then
    echo "bench: $fs needs root and mkfs.$fs; skipped" >&2
    continue
  fi
  img="$(realpath "$build")/bench-$fs.img"
  mnt="$(realpath "$build")/bench-$fs"
  mkdir -p "$mnt"
  truncate -s "${BV_BENCH_IMAGE_GIB:-16}G" "$img"
  "mkfs.$fs" -q -f "$img" >/dev/null
  mount -o loop "$img" "$mnt"
  bench "$mnt/work" "$@"
  cleanup
done
