#!/usr/bin/env bash
# Makes tests/expected_causes.txt anew from the causes the tests reach now:
# every test of the suite and every world of plan_vs_real.py, the large ones
# included, each appending the line of its case; then sorted. For a change
# that means to alter causes or adds cases: look at the difference before
# committing it. Runs as root, since the cases that mount filesystems or run
# as another user are skipped otherwise.
#
#   bash tests/record_causes.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "$(id -u)" != 0 ]; then
  echo "record_causes.sh: run as root, or the cases that need root are left out" >&2
  exit 2
fi
lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
cmake --build "$build" -j"$(nproc)"
BV_RECORD_CAUSES="$lines" ctest --test-dir "$build" -j"$(nproc)" --output-on-failure -E '^plan_vs_real_'
BV_RECORD_CAUSES="$lines" python3 tests/plan_vs_real.py --build "$build" --large -j"$(nproc)"
# A case told two causes is a run that does not end alike each time.
twice=$(LC_ALL=C sort -u "$lines" | cut -f1 | uniq -d)
if [ -n "$twice" ]; then
  echo "record_causes.sh: cases told more than one cause:" >&2
  echo "$twice" >&2
  exit 1
fi
{
  echo "# Expected causes: see tests/support/expected_causes.h"
  LC_ALL=C sort -u "$lines"
} >tests/expected_causes.txt
echo "tests/expected_causes.txt: $(grep -vc '^#' tests/expected_causes.txt) cases"
