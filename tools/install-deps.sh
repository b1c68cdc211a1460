#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing: cmake, g++, GoogleTest, those listed in .ci/packages.txt and any
# named as arguments (bench/run.sh adds what it runs). As root it runs
# apt-get; otherwise it prints the command to run and fails.
#
#   bash tools/install-deps.sh [PACKAGE ...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done < .ci/packages.txt
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done

[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${need[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y "${need[@]}"
