#!/usr/bin/env bash
# The whole job in one command: build the programs if they are not built,
# make a sample database with `bvdb make`, check it, plan its conversion from
# 8 to 12 packs, convert it with bvdbconf, then check the new database and
# verify it against the old one. Exits non-zero as soon as a step fails.
#
#   bash tools/demo.sh            # from the top of the source tree
#   KEEP=1 bash tools/demo.sh     # keep the sample world to look at
#
# The world is made in a new folder under ${TMPDIR:-/tmp} and removed at the
# end unless KEEP=1. BUILD_DIR names another build folder (default build).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$repo/$build ;;
esac
bvdb=$build/bvdb
bvdbconf=$build/bvdbconf
old_packs=8
new_packs=12

step=0
Step() {
  step=$((step + 1))
  printf '\n==> %d. %s\n' "$step" "$*"
}
# A word as it could be typed: as it is, or in single quotes.
Quote() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=+,@%-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
# Prints a command as it could be typed, then runs it.
Run() {
  printf '+'
  local word
  for word in "$@"; do printf ' %s' "$(Quote "$word")"; done
  printf '\n'
  "$@"
}
Fail() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}

if [[ ! -x $bvdbconf || ! -x $bvdb ]]; then
  Step "Build bvdbconf and bvdb"
  cd "$repo"
  Run bash tools/install-deps.sh
  # The two programs alone, configured as the README's test command
  # configures the folder, so that the tests built there later reuse them.
  Run cmake -S . -B "$build" -DBV_WERROR=ON
  Run cmake --build "$build" -j"$(nproc)" --target bvdbconf bvdb
  [[ -x $bvdbconf && -x $bvdb ]] || Fail "the build made no $bvdbconf or $bvdb"
fi

world_parent=$(mktemp -d "${TMPDIR:-/tmp}/bvdb-demo.XXXXXX")
world=$world_parent/world
Cleanup() {
  if [[ ${KEEP:-0} == 1 ]]; then
    printf '\nThe sample world is kept in %s\n' "$world"
  else
    rm -rf -- "$world_parent"
  fi
}
trap Cleanup EXIT

Step "Make a sample database of $old_packs packs in two data directories"
Run "$bvdb" make "$world" --packs "$old_packs" --dirs 2 --new-packs "$new_packs" ||
  Fail "bvdb make failed"

# The drives of the world and the settings of the old server directory.
export BRISVANE='C:\SRV'
export BRISVANE_DRIVE_C=$world/c BRISVANE_DRIVE_D=$world/d BRISVANE_DRIVE_E=$world/e
printf '\nDrives: C: is %s, D: is %s, E: is %s; BRISVANE=%s\n' \
  "$BRISVANE_DRIVE_C" "$BRISVANE_DRIVE_D" "$BRISVANE_DRIVE_E" "$BRISVANE"
printf 'Everything below runs in the old server directory C:\\SRV (%s).\n' "$world/c/SRV"
cd "$world/c/SRV"

Step "Check the old database, found as bvdbconf finds it (BRISVANE.INI, data.dir)"
Run "$bvdb" check || Fail "the old database has problems"

Step "Plan the conversion to $new_packs packs, writing nothing"
Run "$bvdb" plan 'C:\NEWSRV' 'D:\NEWDB' "$new_packs" || Fail "the conversion would not run"

Step "Convert it to $new_packs packs"
Run "$bvdbconf" 'C:\NEWSRV' 'D:\NEWDB' "$new_packs" || Fail "bvdbconf failed"

Step "Check the new database"
Run "$bvdb" check --new --server-dir 'C:\NEWSRV' 'D:\NEWDB' || Fail "the new database has problems"

Step "Verify the new database against the old one, byte for byte"
Run "$bvdb" verify 'C:\NEWSRV' 'D:\NEWDB' ||
  Fail "the new database is not the conversion of the old one"

printf '\ndemo: every step passed\n'
