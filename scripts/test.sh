#!/usr/bin/env bash
# Installs what is missing, builds everything in build/
# and runs every test: host unit tests and QEMU boots, in parallel.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" "$@"
